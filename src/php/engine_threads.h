#pragma once
// The threads that run the engine's requests.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace larkspire::php {

// Stack reserved for each engine thread. The system commits its pages only
// as a script's recursion reaches them. The engine recurses in C for nested
// data (comparing, copying, destroying arrays), at about a hundred bytes of
// stack per level, while each level of such data costs a few hundred bytes
// of the script's memory_limit: with this much stack the limit stops every
// nesting a script can build long before the stack ends. (A recursion
// through the engine's re-entry stops far sooner, at the stack guard's
// limit: php/stack_guard.h.) After each request the pages a deep one left
// committed go back to the system (php/thread_stack.h).
inline constexpr std::size_t kEngineThreadStackBytes = std::size_t{256} << 20;

// A fixed set of threads that run requests of the engine, in order of
// arrival: one thread for the engine built without a resource manager (it
// keeps one set of request globals for the whole process), a few for the
// thread-safe engine (each thread keeps its own engine context). A caller
// hands its request over and waits for it to end (Run), or, when its own
// stack is as large as an engine thread's, runs it itself (RunHere): the
// thread-safe engine's scripts then run on the connection threads that read
// their requests, as many at once as those threads run them, and the
// engine threads take only the requests of callers with smaller stacks.
//
// A fault while a script runs, on an engine thread or a caller running one,
// writes "larkspire: crash while running <script>" to standard error, from
// a handler on a stack of its own (set up once per thread), before the
// process ends with the signal; but for a fault in the overflow guard at
// the end of the thread's stack, which the handler hands to the guard
// (php/overflow_guard.h) while the thread runs work for the pool.
// How work running for the pool is asked to stop: set by any thread (the
// pool's StopRunning and Close), read by the thread running the work and
// its signal handler. The hook, once the work has set it, is called by the
// thread that asks as well as in the signal handler, so that the work is
// interrupted even where the signal is held back (a sanitizer delivers one
// only at the thread's next call into its runtime).
struct StopRequest {
  std::atomic<bool> asked{false};
  std::atomic<void (*)(void*)> hook{nullptr};
  std::atomic<void*> argument{nullptr};
  // Not 0: the stop ends a grace of this many seconds (a profile switch's),
  // which the script's error then names; stored before `asked`.
  std::atomic<int> grace_seconds{0};
  // When a grace given to the work ends (StopAfter), and how long it is;
  // guarded by the pool's mutex_, as the links of the work's record.
  std::chrono::steady_clock::time_point grace_end = std::chrono::steady_clock::time_point::max();
  std::chrono::seconds grace{0};
};

class EngineThreads {
 public:
  // `count` threads (at least one), each with `stack_bytes` of stack.
  explicit EngineThreads(std::size_t count, std::size_t stack_bytes = kEngineThreadStackBytes);
  // Ends the threads; every call of Run must have returned by then.
  ~EngineThreads();
  EngineThreads(const EngineThreads&) = delete;
  EngineThreads& operator=(const EngineThreads&) = delete;

  // The engine threads.
  std::size_t Count() const { return threads_.size(); }

  // Runs `work` on one of the threads, after the requests queued before
  // it, and returns when it has ended; what it throws is thrown here.
  // `script` names the script for the crash line. Throws "PHP engine
  // stopping" once Close has been called, for work not started by then.
  void Run(const std::string& script, const std::function<void()>& work) EXCLUDES(mutex_);

  // Runs `work` on the calling thread as an engine thread runs what is
  // handed over: known to StopRunning, Close and WaitIdle while it runs,
  // its script named for the crash line, the thread's stack pages beyond
  // kStackKeptBytes given back after it. For a caller whose stack is as
  // large as the engine needs (a connection thread sized for it). Throws
  // as Run.
  void RunHere(const std::string& script, const std::function<void()>& work) EXCLUDES(mutex_);

  // Runs `work` at once on the calling thread, which must be one of the
  // threads running work of its own (a worker process's loop, which runs
  // its scripts on its one engine thread without handing each over):
  // `script` names it for the crash line meanwhile, and the stop hook is
  // cleared after it.
  static void RunOnThisThread(const std::string& script, const std::function<void()>& work);
  // The calling thread runs work for the pool (an engine thread's, or its
  // own through RunHere).
  static bool OnEngineThread();

  // Asks the work running and queued now to stop: each thread running work
  // (an engine thread, or a caller in RunHere) gets
  // kWakeSignal (a system call that waits, such as sleep or a read, returns
  // early) and its stop hook runs; queued work runs its hook as soon as it
  // sets one. Work handed over later runs as usual. Returns at once.
  // `ended_grace` not 0: the stop ends a grace of that many seconds
  // given elsewhere (a worker process told so by the program), which
  // StopGrace then tells the work.
  void StopRunning(int ended_grace = 0) EXCLUDES(mutex_);
  // For a profile switch: the work running and queued now may go on until
  // `grace` has passed; what still runs then is asked to stop as
  // StopRunning asks, its stop naming the grace (StopGrace). Work handed
  // over later runs as usual. Returns at once.
  void StopAfter(std::chrono::seconds grace) EXCLUDES(mutex_);
  // StopRunning, and refuses new and queued work from then on.
  void Close() EXCLUDES(mutex_);
  // Waits until no thread runs work (engine threads and callers in
  // RunHere), or until `deadline`; true when none does.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) EXCLUDES(mutex_);

  // The stop hook of the work the calling thread runs, for the work it runs: called by
  // StopRunning or Close, on their thread, and in the signal handler when
  // they wake this thread, so it may only do what a handler may (store to
  // atomics), and may come late, once other work runs; called at once when
  // they came before. Cleared when the work ends; null clears it.
  void SetStopHook(void (*hook)(void*), void* argument);
  // Whether the work the calling thread runs for the pool has been asked
  // to stop (false on any other thread); safe in a signal handler.
  static bool StopAsked();
  // The grace, in seconds, whose end asked the calling thread's work to
  // stop; 0 for any other stop. Safe in a signal handler.
  static int StopGrace();

 private:
  // A request handed over by Run, on Run's stack. `done` is guarded by
  // mutex_ (which a nested record cannot name to the analysis); `error` is
  // written by the engine thread before `done`, read by Run after it.
  struct Job {
    const std::function<void()>* work = nullptr;
    const std::string* script = nullptr;
    bool done = false;
    std::exception_ptr error;
    platform::ConditionVariable ended;
    StopRequest stop;
  };
  struct EngineThread {
    pthread_t thread{};
    Job* job = nullptr;  // the work it runs; guarded by mutex_, as Job::done
  };
  // A caller running work itself (RunHere), on its stack, linked into
  // callers_ while the work runs; the links are guarded by mutex_.
  struct Caller {
    pthread_t thread{};
    StopRequest stop;
    Caller* previous = nullptr;
    Caller* next = nullptr;
  };

  static void* Start(void* arguments);
  // Asks one piece of work to stop (the thread runs it, or it is queued
  // when `thread` is null), with the grace it ends, 0 for none.
  static void AskStop(StopRequest& stop, const pthread_t* thread, int grace_seconds);
  // The thread that stops the work whose grace has ended.
  void RunGraceTimer() EXCLUDES(mutex_);
  void Loop(std::size_t index) EXCLUDES(mutex_);
  void StopThreads() EXCLUDES(mutex_);
  bool Busy() const REQUIRES(mutex_);

  // Guards the fields below that name it, the writes of closing_, every
  // engine thread's `job`, every queued job's `done` and the callers' links.
  mutable platform::Mutex mutex_;
  platform::ConditionVariable queued_;
  platform::ConditionVariable job_ended_;         // told when any work ends
  std::deque<Job*> jobs_ GUARDED_BY(mutex_);      // waiting to run, in order
  Caller* callers_ GUARDED_BY(mutex_) = nullptr;  // running work in RunHere
  std::atomic<bool> closing_{false};
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<EngineThread> threads_;
  // Told when a grace is given, or the pool stops.
  platform::ConditionVariable grace_given_;
  // Started by the first StopAfter; ends with the pool.
  std::thread grace_timer_;
  bool grace_timer_started_ GUARDED_BY(mutex_) = false;
};

}  // namespace larkspire::php
