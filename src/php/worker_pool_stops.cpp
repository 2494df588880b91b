// How the worker pool stops scripts: at once (the exit, a stop asked for),
// after a switch's grace, and by SIGKILL once a stopped one has taken
// longer than kScriptStopBound.

#include <signal.h>

#include <algorithm>

#include "php/worker_pool.h"
#include "platform/event_fd.h"

namespace larkspire::php {

using Clock = std::chrono::steady_clock;

void WorkerPool::InterruptScripts() {
  platform::MutexLock lock(mutex_);
  InterruptLocked();
}

void WorkerPool::InterruptLocked() {
  const auto kill_at = Clock::now() + kScriptStopBound;
  for (pid_t pid : board_->BusyPids()) StopScript(pid, std::nullopt, kill_at);
  platform::NotifyEventFd(wake_.Get());
}

void WorkerPool::LetScriptsFinish(std::chrono::seconds grace) {
  platform::MutexLock lock(mutex_);
  const auto end = Clock::now() + grace;
  for (auto& queue : queues_) {
    if (!queue->served || end >= queue->grace_end) continue;
    queue->grace_end = end;
    queue->grace = grace;
  }
  platform::NotifyEventFd(wake_.Get());
}

void WorkerPool::StopAfterGrace(Clock::time_point now) {
  for (const auto& queue : queues_) {
    if (queue->grace_end > now) continue;
    const int grace = static_cast<int>(std::max<long long>(queue->grace.count(), 1));
    for (pid_t pid : board_->BusyPids()) {
      const auto worker = workers_.find(pid);
      if (worker == workers_.end() || worker->second.generation != queue->generation) continue;
      StopScript(pid, grace, now + kScriptStopBound);
    }
  }
}

void WorkerPool::StopScript(pid_t pid, std::optional<int> grace_seconds,
                            Clock::time_point kill_at) {
  const auto worker = workers_.find(pid);
  if (worker == workers_.end() || stopping_.contains(pid)) return;
  const std::int64_t request = board_->RequestMark(pid);
  std::string script;
  // Only scripts are stopped: a worker sending a file finishes it.
  if (request == 0 || !board_->BusyWith(pid, &script) || script.empty()) return;
  if (grace_seconds) {
    // The worker's signal thread reads the grace with the signal, for the
    // script's error message.
    sigval grace{};
    grace.sival_int = *grace_seconds;
    ::sigqueue(pid, SIGTERM, grace);
  } else {
    ::kill(pid, SIGTERM);
  }
  worker->second.killed = true;
  stopping_[pid] = Stop{request, kill_at};
}

void WorkerPool::KillLate(Clock::time_point now) {
  for (auto at = stopping_.begin(); at != stopping_.end();) {
    if (!workers_.contains(at->first) || board_->RequestMark(at->first) != at->second.request) {
      at = stopping_.erase(at);
      continue;
    }
    if (at->second.kill_at <= now) {
      ::kill(at->first, SIGKILL);
      at = stopping_.erase(at);
      continue;
    }
    ++at;
  }
}

bool WorkerPool::CloseBy(Clock::time_point deadline) {
  platform::MutexLock lock(mutex_);
  closing_ = true;
  InterruptLocked();
  // Idle workers end at once: nothing more comes to them.
  for (auto& [pid, worker] : workers_) {
    worker.killed = true;
    ::kill(pid, SIGTERM);
  }
  bool killed = false;
  while (!workers_.empty()) {
    if (changed_.WaitUntil(mutex_, deadline) != std::cv_status::timeout) continue;
    if (killed) break;
    // Those still running are killed; their ends (and the 502 answers of
    // their clients) are waited for a moment longer.
    for (const auto& [pid, worker] : workers_) ::kill(pid, SIGKILL);
    killed = true;
    deadline = Clock::now() + kZygoteEndWait;
  }
  return true;
}

}  // namespace larkspire::php
