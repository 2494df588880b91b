#pragma once
// The pool of connection threads: each serves one ready connection at a
// time (its head read by the event loop), taken from the ready queue first
// come, first served. The pool is joined to the event loop only by that
// queue: the loop pushes ready connections, the pool's threads hand each
// to the loop's serving function.
//
// The threads that are running are bounded (kRunnableWorkersPerCpu per
// CPU); a thread that sleeps while it serves (a script waiting for the
// engine, a client that sends its body slowly, a handler that blocks)
// does not count. LookAt, called by the event loop every kWatchInterval
// while connections wait or a thread runs, reads the serving threads' CPU
// clocks, takes a thread whose clock stood still as blocked, and starts
// another for the waiting connections. So CPU-bound work runs on about as
// many threads as there are CPUs, blocking work gets a thread of its own
// within one interval, and the threads are bounded by the work that is
// ready, never by the clients connected. Threads with nothing to serve
// wait, the most recent first to be woken; one ends after
// kIdleThreadLifetime without work, and none waits when kMaxIdleThreads
// already do. The last thread to end so, once a burst is over, gives the
// allocator's free memory back to the system.

#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "http/sized_thread.h"
#include "platform/mutex.h"

namespace larkspire::http {

// A connection in the ready queue; the event loop's records derive from it.
struct ReadyConnection {
  virtual ~ReadyConnection() = default;
};

class ConnectionThreads {
 public:
  // Serves each connection pushed with `serve`, on a thread with a stack
  // of `stack_bytes` (0: the default); `serve` must not throw.
  ConnectionThreads(std::size_t stack_bytes, std::function<void(ReadyConnection&)> serve);
  // Stops.
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Queues ready connections, waking waiting threads for them and starting
  // threads while fewer than the bound are running.
  void Push(const std::vector<ReadyConnection*>& ready) EXCLUDES(mutex_);
  // Looks at the serving threads' CPU clocks, `elapsed` after the last
  // look, and starts threads for the waiting connections where the bound
  // allows.
  void LookAt(std::chrono::steady_clock::duration elapsed) EXCLUDES(mutex_);
  // Whether connections wait or a thread runs (the loop then looks again).
  bool Busy() const EXCLUDES(mutex_);
  // Drops the connections still queued (their owner closes them), ends
  // the waiting threads and returns once every thread has ended (a serving
  // one once `serve` has returned).
  void Stop() EXCLUDES(mutex_);

 private:
  // A connection thread. Its fields but `wake` are guarded by mutex_ (which
  // a nested record cannot name to the analysis).
  struct ConnectionThread {
    SizedThread thread;
    platform::ConditionVariable wake;
    bool parked = false;  // in parked_, waiting for a connection
    bool serving = false;
    bool blocked = false;  // seen sleeping while serving
    clockid_t clock{};
    bool has_clock = false;
  };

  std::size_t Running() const REQUIRES(mutex_);
  bool StartThread() REQUIRES(mutex_);
  void Run(ConnectionThread& thread) EXCLUDES(mutex_);
  void Serve(ConnectionThread& thread, ReadyConnection* ready) REQUIRES(mutex_);
  std::vector<SizedThread> End(ConnectionThread& thread) REQUIRES(mutex_);

  const std::size_t stack_bytes_;
  const std::function<void(ReadyConnection&)> serve_;
  const std::size_t runnable_limit_;
  // The loop's alone (LookAt): the CPU clocks read at the last look.
  std::unordered_map<ConnectionThread*, std::int64_t> last_cpu_;

  // Guards the ready queue and the threads.
  mutable platform::Mutex mutex_;
  platform::ConditionVariable all_ended_;  // told when the last thread ends
  std::deque<ReadyConnection*> ready_ GUARDED_BY(mutex_);
  // Every thread that has not ended.
  std::unordered_map<ConnectionThread*, std::unique_ptr<ConnectionThread>> threads_
      GUARDED_BY(mutex_);
  // Threads waiting for a connection, the last parked on top.
  std::vector<ConnectionThread*> parked_ GUARDED_BY(mutex_);
  std::size_t blocked_ GUARDED_BY(mutex_) = 0;            // threads seen blocked
  std::size_t serving_count_ GUARDED_BY(mutex_) = 0;      // threads serving
  std::vector<SizedThread> finished_ GUARDED_BY(mutex_);  // ended, not yet joined
  bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace larkspire::http
