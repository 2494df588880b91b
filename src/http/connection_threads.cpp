#include "http/connection_threads.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "http/server.h"
#include "platform/allocator.h"
#include "platform/usable_cpus.h"

namespace larkspire::http {

namespace {

// A thread whose CPU clock advanced less than this share of the wall
// clock since the last look is taken as blocked.
constexpr double kBlockedShare = 0.1;

std::int64_t CpuClockNs(clockid_t clock) {
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) return -1;
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

ConnectionThreads::ConnectionThreads(std::size_t stack_bytes,
                                     std::function<void(ReadyConnection&)> serve)
    : stack_bytes_(stack_bytes),
      serve_(std::move(serve)),
      runnable_limit_(kRunnableWorkersPerCpu * platform::UsableCpus()) {}

ConnectionThreads::~ConnectionThreads() { Stop(); }

void ConnectionThreads::Push(const std::vector<ReadyConnection*>& ready) {
  if (ready.empty()) return;
  platform::MutexLock lock(mutex_);
  for (ReadyConnection* connection : ready) ready_.push_back(connection);
  std::size_t uncovered = ready.size();
  while (uncovered > 0 && !parked_.empty()) {
    ConnectionThread* thread = parked_.back();
    parked_.pop_back();
    thread->parked = false;
    thread->wake.NotifyOne();
    --uncovered;
  }
  while (uncovered > 0 && Running() < runnable_limit_ && StartThread()) --uncovered;
}

bool ConnectionThreads::Busy() const {
  platform::MutexLock lock(mutex_);
  return !ready_.empty() || Running() > 0;
}

// Threads neither parked nor seen blocked.
std::size_t ConnectionThreads::Running() const {
  return threads_.size() - parked_.size() - blocked_;
}

void ConnectionThreads::LookAt(std::chrono::steady_clock::duration elapsed) {
  std::vector<std::pair<ConnectionThread*, clockid_t>> serving;
  {
    platform::MutexLock lock(mutex_);
    for (auto& [handle, thread] : threads_) {
      if (thread->serving && thread->has_clock) serving.emplace_back(handle, thread->clock);
    }
  }
  std::unordered_map<ConnectionThread*, std::int64_t> now_cpu;
  for (auto& [thread, clock] : serving) now_cpu[thread] = CpuClockNs(clock);
  const auto threshold = static_cast<std::int64_t>(
      kBlockedShare * static_cast<double>(std::chrono::nanoseconds(elapsed).count()));
  platform::MutexLock lock(mutex_);
  for (auto& [thread, cpu] : now_cpu) {
    if (!threads_.contains(thread) || !thread->serving) continue;
    auto previous = last_cpu_.find(thread);
    bool still = previous != last_cpu_.end() && cpu >= 0 && cpu - previous->second < threshold;
    if (still != thread->blocked) {
      thread->blocked = still;
      if (still) {
        ++blocked_;
      } else {
        --blocked_;
      }
    }
  }
  last_cpu_ = std::move(now_cpu);
  // Threads neither parked nor serving are about to take a connection.
  const std::size_t taking = threads_.size() - parked_.size() - serving_count_;
  std::size_t waiting = ready_.size() > taking ? ready_.size() - taking : 0;
  while (waiting > 0 && parked_.empty() && Running() < runnable_limit_ && StartThread()) --waiting;
}

// Called with the lock held, so that the thread cannot finish before its
// entry holds it; false when no thread can be started.
bool ConnectionThreads::StartThread() {
  if (stopping_) return false;
  auto thread = std::make_unique<ConnectionThread>();
  ConnectionThread* started = thread.get();
  try {
    threads_.emplace(started, std::move(thread));
    started->thread = SizedThread(stack_bytes_, [this, started] { Run(*started); });
    return true;
  } catch (...) {
    threads_.erase(started);
    return false;
  }
}

void ConnectionThreads::Run(ConnectionThread& thread) {
  clockid_t clock{};
  bool has_clock = ::pthread_getcpuclockid(::pthread_self(), &clock) == 0;
  platform::MutexLock lock(mutex_);
  thread.clock = clock;
  thread.has_clock = has_clock;
  bool idle_ended = false;
  while (!stopping_) {
    if (!ready_.empty()) {
      ReadyConnection* ready = ready_.front();
      ready_.pop_front();
      Serve(thread, ready);
      continue;
    }
    if (parked_.size() >= kMaxIdleThreads) break;
    parked_.push_back(&thread);
    thread.parked = true;
    bool idle_too_long = false;
    while (thread.parked && !stopping_) {
      if (thread.wake.WaitFor(mutex_, kIdleThreadLifetime) == std::cv_status::timeout &&
          thread.parked) {
        idle_too_long = true;
        break;
      }
    }
    if (idle_too_long) {
      idle_ended = true;
      break;
    }
  }
  if (thread.parked) {
    parked_.erase(std::find(parked_.begin(), parked_.end(), &thread));
    thread.parked = false;
  }
  std::vector<SizedThread> ended = End(thread);
  const bool quiet = idle_ended && threads_.empty();
  // Nothing of the pool is touched after the unlock: Stop() may be done by
  // then.
  lock.Unlock();
  for (auto& finished : ended) finished.Join();
  // The last thread to end for want of work: whatever burst there was has
  // been over for kIdleThreadLifetime, and what it freed goes back.
  if (quiet) platform::GiveBackFreeMemory();
}

// Serves one connection without the lock meanwhile.
void ConnectionThreads::Serve(ConnectionThread& thread, ReadyConnection* ready) {
  thread.serving = true;
  ++serving_count_;
  {
    platform::MutexUnlock unlocked(mutex_);
    serve_(*ready);
  }
  thread.serving = false;
  --serving_count_;
  if (thread.blocked) {
    thread.blocked = false;
    --blocked_;
  }
}

// A thread cannot join itself, so an ending one leaves itself to be joined
// by the next one that ends (or by Stop()), and joins those that ended
// before it: returned here, to be joined without the lock.
std::vector<SizedThread> ConnectionThreads::End(ConnectionThread& thread) {
  std::vector<SizedThread> ended;
  ended.swap(finished_);
  finished_.push_back(std::move(thread.thread));
  threads_.erase(&thread);
  if (threads_.empty()) all_ended_.NotifyAll();
  return ended;
}

void ConnectionThreads::Stop() {
  std::vector<SizedThread> ended;
  {
    platform::MutexLock lock(mutex_);
    stopping_ = true;
    for (ConnectionThread* thread : parked_) {
      thread->parked = false;
      thread->wake.NotifyOne();
    }
    parked_.clear();
    ready_.clear();
    while (!threads_.empty()) all_ended_.Wait(mutex_);
    ended.swap(finished_);
  }
  for (auto& thread : ended) thread.Join();
}

}  // namespace larkspire::http
