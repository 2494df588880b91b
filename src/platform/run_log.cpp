#include "platform/run_log.h"

#include <array>
#include <utility>

namespace larkspire::platform {

LogKind KindOfErrorLine(std::string_view line) {
  // The engine's error types that tell of no fault (main.c's names).
  static constexpr std::array<std::string_view, 3> kNoteTypes = {
      "Notice:", "Deprecated:", "Strict Standards:"};
  constexpr std::string_view kPhp = "larkspire: PHP ";
  if (line.starts_with(kPhp)) {
    const std::string_view rest = line.substr(kPhp.size());
    for (const std::string_view type : kNoteTypes) {
      if (rest.starts_with(type)) return LogKind::kNote;
    }
  }
  return LogKind::kProblem;
}

RunLog::RunLog(std::function<void()> changed, std::size_t capacity)
    : changed_(std::move(changed)), capacity_(capacity == 0 ? 1 : capacity) {}

void RunLog::Add(LogKind kind, std::string_view line) noexcept {
  try {
    LogEntry entry{0, kind, std::string(line)};
    {
      MutexLock lock(mutex_);
      entry.number = ++last_number_;
      if (kind == LogKind::kProblem) ++problems_;
      if (lines_.size() == capacity_) lines_.pop_front();
      lines_.push_back(std::move(entry));
    }
  } catch (...) {
    // No memory for the line: the log misses it, standard error has it.
    return;
  }
  if (changed_ && !change_told_.exchange(true)) {
    try {
      changed_();
    } catch (...) {
      // The reader is told at the next line.
      change_told_.store(false);
    }
  }
}

void RunLog::ErrorLine(std::string_view line) noexcept { Add(KindOfErrorLine(line), line); }

std::vector<LogEntry> RunLog::After(std::uint64_t after) const {
  MutexLock lock(mutex_);
  std::vector<LogEntry> entries;
  if (lines_.empty() || after >= lines_.back().number) return entries;
  // The kept lines' numbers follow each other.
  const std::uint64_t first = lines_.front().number;
  const std::size_t skip = after < first ? 0 : static_cast<std::size_t>(after - first + 1);
  entries.assign(lines_.begin() + static_cast<std::ptrdiff_t>(skip), lines_.end());
  return entries;
}

void RunLog::Clear() {
  MutexLock lock(mutex_);
  lines_.clear();
}

std::uint64_t RunLog::LastNumber() const {
  MutexLock lock(mutex_);
  return last_number_;
}

std::uint64_t RunLog::ProblemCount() const {
  MutexLock lock(mutex_);
  return problems_;
}

}  // namespace larkspire::platform
