/*
 * A reader thread polls a pipe and an eventfd, gathers what it reads in pending_, and cuts that
 * into lines, each written to standard error before the callback gets it. The destructor sets
 * ending_ and then signals the eventfd; from there the loop reads without waiting until the pipe
 * is empty, and PassLines flushes the last unfinished piece before the join returns.
 */
#include "platform/error_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "platform/error_text.h"
#include "platform/event_fd.h"

namespace larkspire::platform {

namespace {

std::pair<UniqueFd, UniqueFd> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("Could not make a pipe: " + SystemErrorText(errno));
  }
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

ErrorPipe::ErrorPipe(std::function<void(std::string_view line)> line) : line_(std::move(line)) {
  auto [read_end, write_end] = MakePipe();
  read_ = std::move(read_end);
  write_ = std::move(write_end);
  stop_ = NewEventFd("Could not make an eventfd:");
  reader_ = std::thread([this] { Run(); });
}

ErrorPipe::~ErrorPipe() {
  // Set before the wake-up: WriteOut may be waiting on a full standard error, where it looks at
  // this flag and not at stop_.
  ending_ = true;
  NotifyEventFd(stop_.Get());
  reader_.join();
}

void ErrorPipe::Run() {
  char buffer[16 * 1024];
  bool stopping = false;
  for (;;) {
    // This object holds a write end itself, so the pipe reports no end of file when the other
    // writers leave; stop_ ends the wait instead.
    pollfd fds[2] = {{read_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
    // Once the end has begun, only what is there already is read.
    const int ready = ::poll(fds, stopping ? 1 : 2, stopping ? 0 : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (!stopping && (fds[1].revents & POLLIN) != 0) {
      stopping = true;
      continue;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP)) == 0) continue;
    const ssize_t n = ::read(read_.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending_.append(buffer, static_cast<std::size_t>(n));
    PassLines(false);
  }
  PassLines(true);
}

// With "ab\ncd" pending, "ab\n" is written, the callback gets "ab", and "cd" stays for the next
// read.
void ErrorPipe::PassLines(bool flush) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = pending_.find('\n', start);
    if (end == std::string::npos) break;
    WriteOut(std::string_view(pending_).substr(start, end + 1 - start));
    if (line_) line_(std::string_view(pending_).substr(start, end - start));
    start = end + 1;
  }
  pending_.erase(0, start);
  if (!pending_.empty() && (flush || pending_.size() >= kLongestLine)) {
    WriteOut(pending_);
    if (flush) WriteOut("\n");
    if (line_) line_(pending_);
    pending_.clear();
  }
}

void ErrorPipe::WriteOut(std::string_view bytes) {
  constexpr int kPollSliceMs = 100;
  int waited_ending_ms = 0;
  while (!bytes.empty()) {
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    const int ready = ::poll(&out, 1, kPollSliceMs);
    if (ready < 0 && errno != EINTR) return;
    // Only slices after ending_ is set count: the tenth of 100 ms reaches kExitWait.
    if (ready <= 0) {
      // A standard error that takes nothing holds the writers up, as it
      // did when they wrote to it; at the end it is given up on.
      if (ending_ && (waited_ending_ms += kPollSliceMs) >= kExitWait.count()) return;
      continue;
    }
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace larkspire::platform
