#pragma once
// A pipe that other processes (the PHP worker processes) take as their
// standard error. A thread of this process reads it and copies what
// arrives, line by line, to this process's standard error, so that the
// terminal shows what it always did, and hands each line to a callback
// (the log window's log) as well.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/unique_fd.h"

namespace larkspire::platform {

class ErrorPipe {
 public:
  // A piece this long without a line feed is passed on as one line.
  static constexpr std::size_t kLongestLine = 64 * 1024;
  // How long the end waits for standard error to take the rest.
  static constexpr std::chrono::milliseconds kExitWait{1000};

  // `line` gets each line without its line feed, on the reading thread.
  explicit ErrorPipe(std::function<void(std::string_view line)> line);
  // Reads what the writers have written so far, passes it on, and ends
  // the thread (writers still alive then write into a closed pipe).
  ~ErrorPipe();
  ErrorPipe(const ErrorPipe&) = delete;
  ErrorPipe& operator=(const ErrorPipe&) = delete;

  // The end to give the writers; this object keeps it open.
  int WriteEnd() const { return write_.Get(); }

 private:
  void Run();
  // Copies the whole lines of pending_ (all of it when `flush`).
  void PassLines(bool flush);
  void WriteOut(std::string_view bytes);

  const std::function<void(std::string_view)> line_;
  UniqueFd read_;
  UniqueFd write_;
  UniqueFd stop_;  // an eventfd: readable once the end has begun
  std::atomic<bool> ending_{false};
  // What the reader has read past the last line feed; the reader's own.
  std::string pending_;
  std::thread reader_;  // last: it uses the members above
};

}  // namespace larkspire::platform
