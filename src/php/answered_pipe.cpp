#include "php/answered_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "php/worker_returns.h"
#include "platform/field_record.h"

namespace larkspire::php {

namespace {

// A record in the pipe: its length (32 bits, this machine's order), then
// the record.
constexpr std::size_t kLengthBytes = sizeof(std::uint32_t);
// As large as an unprivileged process may make a pipe by default.
constexpr int kPipeBytes = 1 << 20;

}  // namespace

std::string AnsweredRecord(const http::Connection& connection, const http::Request& request,
                           int status) {
  platform::FieldRecord record;
  record.Add("op", "answered");
  AddConnectionFields(record, connection);
  record.Add("method", request.method);
  record.Add("uri", request.uri);
  record.AddNumber("status", status);
  return record.Bytes();
}

bool WriteAnswered(int pipe, std::string_view record) {
  if (record.size() + kLengthBytes > PIPE_BUF) return false;
  char framed[PIPE_BUF];
  const auto length = static_cast<std::uint32_t>(record.size());
  std::memcpy(framed, &length, kLengthBytes);
  std::memcpy(framed + kLengthBytes, record.data(), record.size());
  // Whole or not at all (a pipe takes up to PIPE_BUF bytes in one piece).
  while (true) {
    if (::write(pipe, framed, kLengthBytes + record.size()) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

std::pair<AnsweredPipe, platform::UniqueFd> AnsweredPipe::Make() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::system_category(), "Cannot make a pipe");
  }
  AnsweredPipe pipe;
  pipe.read_.Reset(ends[0]);
  platform::UniqueFd write_end(ends[1]);
  ::fcntl(pipe.read_.Get(), F_SETFL, O_NONBLOCK);
  ::fcntl(write_end.Get(), F_SETFL, O_NONBLOCK);
  // Best effort: the system's default size (64 KiB) otherwise.
  ::fcntl(write_end.Get(), F_SETPIPE_SZ, kPipeBytes);
  return {std::move(pipe), std::move(write_end)};
}

void AnsweredPipe::Drain(const std::function<void(std::string record)>& record) {
  due_ = Clock::time_point::max();
  char buffer[64 * 1024];
  while (read_) {
    const ssize_t got = ::read(read_.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return;  // nothing more now
    if (got == 0) {
      read_.Reset();  // every writer has gone
      return;
    }
    partial_.append(buffer, static_cast<std::size_t>(got));
    std::size_t at = 0;
    while (partial_.size() - at >= kLengthBytes) {
      std::uint32_t length = 0;
      std::memcpy(&length, partial_.data() + at, kLengthBytes);
      if (partial_.size() - at - kLengthBytes < length) break;
      record(partial_.substr(at + kLengthBytes, length));
      at += kLengthBytes + length;
    }
    partial_.erase(0, at);
  }
}

}  // namespace larkspire::php
