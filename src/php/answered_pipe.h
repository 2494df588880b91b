#pragma once
// The request log's lines of a site's workers travel to the program
// through one pipe, a record per answered request: a worker writes it
// (one write(2) of at most PIPE_BUF bytes, which lands whole and in order
// with the other workers' ones) and goes on; the program reads what
// gathered every few milliseconds. A message per request on the site's
// queue woke the program once per request: under load a switch between
// processes per request, about as much as serving a small file.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "http/connection.h"
#include "http/request.h"
#include "platform/unique_fd.h"

namespace larkspire::php {

// The record of one answered request, as the site's queue and this pipe
// carry it (an "answered" record: worker_returns.h).
std::string AnsweredRecord(const http::Connection& connection, const http::Request& request,
                           int status);

// Writes one record into the pipe without waiting: false when it does not
// fit in one write, or the pipe is full (the caller sends it otherwise).
bool WriteAnswered(int pipe, std::string_view record);

// The program's end: the pipe's records are read every kGather while they
// come, so that one wake takes many.
class AnsweredPipe {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kGather{10};

  // A pipe whose write end does not block, made as large as the system
  // lets (a moment of the program's absence must not drop lines). Throws
  // the system's failure.
  static std::pair<AnsweredPipe, platform::UniqueFd> Make();

  AnsweredPipe() = default;
  // The read end, while it is open (-1 once every writer has gone).
  int Get() const { return read_.Get(); }
  // Whether it is to be read now (it became readable at least kGather
  // ago), or to be waited on; `Due` is when, while it gathers.
  bool Gathering() const { return due_ != Clock::time_point::max(); }
  Clock::time_point Due() const { return due_; }
  // It became readable: it is read at the end of the gathering.
  void Readable(Clock::time_point now) {
    if (!Gathering()) due_ = now + kGather;
  }
  // Reads what it holds and calls `record` with each whole record (in
  // order); closes the pipe once every writer has gone.
  void Drain(const std::function<void(std::string record)>& record);

 private:
  platform::UniqueFd read_;
  std::string partial_;  // a record not yet read whole
  Clock::time_point due_ = Clock::time_point::max();
};

}  // namespace larkspire::php
