#pragma once
// The request log of the program without a display: one line per answered
// request on standard error, in the form PHP's built-in server prints,
//   [Tue Dec 22 18:00:00 2026] 127.0.0.1:52424 [200]: GET /path?query

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>

#include "http/connection.h"
#include "http/request.h"
#include "platform/mutex.h"

namespace larkspire::shell {

// The line for one request answered at `when` (local time), without its
// line feed: the client's address and port (an IPv6 address in brackets),
// the status sent, the method and the request target as sent. Control
// bytes of the target are written as \xHH, so that a request cannot move
// the terminal's cursor or forge a line.
std::string RequestLine(std::time_t when, std::string_view peer_ip, std::uint16_t peer_port,
                        int status_code, std::string_view method, std::string_view target);

// The line of a request answered now.
std::string RequestLine(const http::Connection& connection, const http::Request& request,
                        int status_code);

// Collects the lines of answered requests and writes them to standard
// error on a thread of its own. A connection thread only appends its line
// to a buffer: it never waits for the terminal or a pipe, and never pays
// for a system call. The writer sends whole lines only, at most PIPE_BUF
// bytes per write(2) (so a pipe takes each write at once and the lines of
// other writers never land inside one), gathering what arrived within a
// few milliseconds. While standard error takes nothing, at most
// kMaxPending bytes wait; further lines are counted and dropped, and a
// line saying how many went follows once it takes again. Destruction
// writes what is left (waiting at most kExitWait for standard error) and
// ends the thread.
class RequestLog {
 public:
  static constexpr std::size_t kMaxPending = 1 << 20;
  static constexpr std::chrono::milliseconds kGather{10};
  static constexpr std::chrono::milliseconds kExitWait{1000};

  RequestLog();
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // The server's on_answered: the line of one answered request.
  void Add(const http::Connection& connection, const http::Request& request,
           int status_code) noexcept EXCLUDES(mutex_);
  // Adds one line as it is (without its line feed).
  void AddLine(std::string_view line) noexcept EXCLUDES(mutex_);

 private:
  void Run() EXCLUDES(mutex_);
  // Writes `bytes` (whole lines) in pieces of at most PIPE_BUF bytes. Gives
  // up when standard error fails, or when it has taken nothing for
  // kExitWait once the log is ending.
  void WriteLines(std::string_view bytes);

  // Guards pending_, dropped_ and stopping_.
  platform::Mutex mutex_;
  platform::ConditionVariable wake_;
  // Lines not yet handed to the writer, each with its line feed.
  std::string pending_ GUARDED_BY(mutex_);
  std::size_t dropped_ GUARDED_BY(mutex_) = 0;  // lines refused since the last write
  bool stopping_ GUARDED_BY(mutex_) = false;
  // stopping_, as the writer sees it while it waits for standard error.
  std::atomic<bool> ending_{false};
  std::thread writer_;  // last: it uses the members above
};

}  // namespace larkspire::shell
