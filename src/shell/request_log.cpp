#include "shell/request_log.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "platform/error_output.h"

namespace larkspire::shell {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "[Tue Dec 22 18:00:00 2026] " in English whatever the locale.
std::string TimeStamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[48];
  std::snprintf(text, sizeof text, "[%s %s %02d %02d:%02d:%02d %d] ", kDays[local.tm_wday % 7],
                kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, local.tm_year + 1900);
  return text;
}

// The stamp of the current second, made once per second and thread (the
// local-time conversion takes a process-wide lock).
const std::string& CachedTimeStamp(std::time_t now) {
  thread_local std::time_t stamped = -1;
  thread_local std::string stamp;
  if (now != stamped) {
    stamp = TimeStamp(now);
    stamped = now;
  }
  return stamp;
}

// A request's own bytes: a tab too is shown as "\x09".
void AppendEscaped(std::string& line, std::string_view text) {
  platform::AppendTerminalSafe(line, text, false);
}

void AppendRest(std::string& line, std::string_view peer_ip, std::uint16_t peer_port,
                int status_code, std::string_view method, std::string_view target) {
  const bool ipv6 = peer_ip.find(':') != std::string_view::npos;
  if (ipv6) line += '[';
  line += peer_ip;
  if (ipv6) line += ']';
  line += ':';
  line += std::to_string(peer_port);
  line += " [";
  line += std::to_string(status_code);
  line += "]: ";
  AppendEscaped(line, method);
  line += ' ';
  AppendEscaped(line, target);
}

}  // namespace

std::string RequestLine(std::time_t when, std::string_view peer_ip, std::uint16_t peer_port,
                        int status_code, std::string_view method, std::string_view target) {
  std::string line = TimeStamp(when);
  AppendRest(line, peer_ip, peer_port, status_code, method, target);
  return line;
}

std::string RequestLine(const http::Connection& connection, const http::Request& request,
                        int status_code) {
  std::string line = CachedTimeStamp(std::time(nullptr));
  AppendRest(line, connection.PeerIP(), connection.PeerPort(), status_code, request.method,
             request.uri);
  return line;
}

RequestLog::RequestLog() : writer_([this] { Run(); }) {}

RequestLog::~RequestLog() {
  {
    platform::MutexLock lock(mutex_);
    stopping_ = true;
  }
  ending_ = true;
  wake_.NotifyOne();
  writer_.join();
}

void RequestLog::Add(const http::Connection& connection, const http::Request& request,
                     int status_code) noexcept {
  try {
    AddLine(RequestLine(connection, request, status_code));
  } catch (...) {
    // No memory for the line: it is lost, the request is not.
  }
}

void RequestLog::AddLine(std::string_view line) noexcept {
  bool was_empty = false;
  {
    platform::MutexLock lock(mutex_);
    if (pending_.size() + line.size() + 1 > kMaxPending) {
      ++dropped_;
      return;
    }
    try {
      was_empty = pending_.empty();
      pending_.append(line);
      pending_ += '\n';
    } catch (...) {
      ++dropped_;
      return;
    }
  }
  // Only the first line of a batch wakes the writer.
  if (was_empty) wake_.NotifyOne();
}

void RequestLog::WriteLines(std::string_view bytes) {
  constexpr std::chrono::milliseconds kPollSlice{100};
  std::chrono::milliseconds waited_ending{0};
  while (!bytes.empty()) {
    std::size_t size = bytes.size();
    if (size > PIPE_BUF) {
      // Up to the last line feed within PIPE_BUF; a longer line goes whole.
      const std::size_t cut = bytes.substr(0, PIPE_BUF).rfind('\n');
      size = cut != std::string_view::npos ? cut + 1 : bytes.find('\n') + 1;
    }
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    const int ready = ::poll(&out, 1, static_cast<int>(kPollSlice.count()));
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) {
      // Nothing taken: wait on, unless the log is ending and has waited enough.
      if (ending_ && (waited_ending += kPollSlice) >= kExitWait) return;
      continue;
    }
    if ((out.revents & (POLLERR | POLLNVAL)) != 0) return;
    const ssize_t written = ::write(STDERR_FILENO, bytes.data(), size);
    if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void RequestLog::Run() {
  std::string batch;
  platform::MutexLock lock(mutex_);
  while (true) {
    while (!stopping_ && pending_.empty() && dropped_ == 0) wake_.Wait(mutex_);
    if (!stopping_) {
      // Lines that follow within the gathering time share the writes.
      const auto gathered = std::chrono::steady_clock::now() + kGather;
      while (!stopping_) {
        if (wake_.WaitUntil(mutex_, gathered) == std::cv_status::timeout) break;
      }
    }
    const bool stopping = stopping_;
    batch.swap(pending_);
    pending_.clear();
    const std::size_t dropped = dropped_;
    dropped_ = 0;
    {
      platform::MutexUnlock unlocked(mutex_);
      if (dropped != 0) {
        batch += "larkspire: " + std::to_string(dropped) +
                 " request lines dropped: standard error took nothing\n";
      }
      // A standard error that takes nothing holds up only this thread.
      WriteLines(batch);
      batch.clear();
      if (batch.capacity() > kMaxPending) batch.shrink_to_fit();
    }
    if (stopping && pending_.empty()) return;
  }
}

}  // namespace larkspire::shell
