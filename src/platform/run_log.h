#pragma once
// What the program wrote this run, kept in memory for its log window: the
// start lines, the configuration warnings, the request lines, the engine's
// messages and the worker events. The newest kCapacity lines are kept;
// each line has a number, counted from 1 over the whole run, so that a
// reader asks only for what came after the last line it has.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_output.h"
#include "platform/mutex.h"

namespace larkspire::platform {

enum class LogKind {
  kNote,     // the start line, and PHP's notices and deprecations
  kRequest,  // one answered request
  kProblem,  // a warning or an error: what the user should look at
};

struct LogEntry {
  std::uint64_t number = 0;
  LogKind kind = LogKind::kNote;
  std::string text;
};

// What a line the program writes to standard error is: PHP's notices,
// deprecations and strict-standards messages ("larkspire: PHP Notice:  ...")
// are notes; everything else written there (a configuration warning, a
// PHP warning or error, a worker that died, a refused request) is a
// problem.
LogKind KindOfErrorLine(std::string_view line);

class RunLog final : public ErrorLineListener {
 public:
  static constexpr std::size_t kCapacity = 5000;

  // `changed` is called after a line is added, from the thread that added
  // it and outside the log's lock, once until the next Acknowledge: a
  // reader that acknowledges before it reads misses nothing.
  explicit RunLog(std::function<void()> changed = {}, std::size_t capacity = kCapacity);

  void Add(LogKind kind, std::string_view line) noexcept EXCLUDES(mutex_);
  // A line of standard error (ErrorLineListener), classified by
  // KindOfErrorLine.
  void ErrorLine(std::string_view line) noexcept override;

  // The kept lines numbered after `after`, oldest first.
  std::vector<LogEntry> After(std::uint64_t after) const EXCLUDES(mutex_);
  // Drops every kept line; numbers and the problem count go on.
  void Clear() EXCLUDES(mutex_);
  // The number of the newest line (0 before the first).
  std::uint64_t LastNumber() const EXCLUDES(mutex_);
  // Problems added this run, cleared ones included.
  std::uint64_t ProblemCount() const EXCLUDES(mutex_);
  // Lets the next Add call `changed` again.
  void Acknowledge() noexcept { change_told_.store(false); }

 private:
  const std::function<void()> changed_;
  const std::size_t capacity_;
  // Guards the lines and the counts.
  mutable Mutex mutex_;
  std::deque<LogEntry> lines_ GUARDED_BY(mutex_);
  std::uint64_t last_number_ GUARDED_BY(mutex_) = 0;
  std::uint64_t problems_ GUARDED_BY(mutex_) = 0;
  // Set when `changed` was called and not yet acknowledged.
  std::atomic<bool> change_told_{false};
};

}  // namespace larkspire::platform
