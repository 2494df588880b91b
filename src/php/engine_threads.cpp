#include "php/engine_threads.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>  // std::call_once
#include <stdexcept>
#include <system_error>

#include "php/overflow_guard.h"
#include "php/thread_stack.h"

namespace larkspire::php {

namespace {

// Interrupts a waiting system call of a busy engine thread; its handler
// runs the thread's stop hook. Not one the engine or the sanitizers use.
int WakeSignal() { return SIGRTMIN + 3; }

// What the handlers of this file read on an engine thread: set by that
// thread only, read by the handlers running on it.
struct ThreadState {
  char script[1024] = {};
  bool running = false;
  void (*stop_hook)(void*) = nullptr;
  void* stop_argument = nullptr;
  // The stop request of the work the thread runs: a wake signal that comes
  // late, once other work runs, finds that work's request clear.
  StopRequest* stop = nullptr;
};
thread_local ThreadState t_state;

// The fault handlers that were installed before ours, run after the line
// is written. Written once, under the once flag, before any engine thread
// starts.
struct sigaction g_previous_segv {};
struct sigaction g_previous_bus {};
std::once_flag g_handlers_installed;

void WriteAll(const char* text, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(STDERR_FILENO, text, size);
    if (written <= 0) return;
    text += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Async-signal-safe: write(2), sigaction(2), raise(3) only, and the
// overflow guard's mprotect(2) and loads.
void OnFault(int signal_number, siginfo_t* info, void* context) {
  // A fault in the guard at the end of a work thread's stack: the thread
  // goes on, with more stack or sent out of the engine.
  if (signal_number == SIGSEGV && TakeOverflowFault(info, context)) return;
  if (t_state.script[0] != '\0') {
    static constexpr char kPrefix[] = "larkspire: crash while running ";
    WriteAll(kPrefix, sizeof kPrefix - 1);
    WriteAll(t_state.script, ::strnlen(t_state.script, sizeof t_state.script));
    WriteAll("\n", 1);
  }
  // The previous handler (or the default action) takes it from here: the
  // signal stays blocked until this handler returns.
  ::sigaction(signal_number, signal_number == SIGBUS ? &g_previous_bus : &g_previous_segv, nullptr);
  ::raise(signal_number);
}

void OnWake(int) {
  if (t_state.stop_hook != nullptr && EngineThreads::StopAsked()) {
    t_state.stop_hook(t_state.stop_argument);
  }
}

void InstallHandlers() {
  struct sigaction fault {};
  fault.sa_sigaction = OnFault;
  sigemptyset(&fault.sa_mask);
  fault.sa_flags = SA_ONSTACK | SA_SIGINFO;
  ::sigaction(SIGSEGV, &fault, &g_previous_segv);
  ::sigaction(SIGBUS, &fault, &g_previous_bus);
  // Without SA_RESTART, so that a waiting call returns with EINTR.
  struct sigaction wake {};
  wake.sa_handler = OnWake;
  sigemptyset(&wake.sa_mask);
  wake.sa_flags = 0;
  ::sigaction(WakeSignal(), &wake, nullptr);
}

// A stack for the fault handler, so that it can run when the thread's own
// stack is exhausted; removed before it is freed. A thread that has one
// already (set up by someone else) keeps it.
class AlternateStack {
 public:
  AlternateStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
    memory_.resize(std::max<std::size_t>(64 * 1024, SIGSTKSZ));
    stack_t stack{};
    stack.ss_sp = memory_.data();
    stack.ss_size = memory_.size();
    if (::sigaltstack(&stack, nullptr) != 0) memory_.clear();
  }
  ~AlternateStack() {
    if (memory_.empty()) return;
    stack_t none{};
    none.ss_flags = SS_DISABLE;
    ::sigaltstack(&none, nullptr);
  }
  AlternateStack(const AlternateStack&) = delete;
  AlternateStack& operator=(const AlternateStack&) = delete;

 private:
  std::vector<char> memory_;  // empty when the stack is not ours
};

// A caller's alternate stack, made at its first RunHere and removed when
// the thread ends.
thread_local std::unique_ptr<AlternateStack> t_caller_stack;

// The thread runs `script` for the pool while this lives: the crash line
// names it, the stop request is its, its stack's overflow guard is closed
// (php/overflow_guard.h), and the stack a deep request left committed goes
// back after it.
class RunningWork {
 public:
  RunningWork(const std::string& script, StopRequest& stop) {
    std::strncpy(t_state.script, script.c_str(), sizeof t_state.script - 1);
    t_state.stop = &stop;
    t_state.running = true;
    ArmOverflowGuard();
  }
  ~RunningWork() {
    t_state.running = false;
    t_state.script[0] = '\0';
    t_state.stop_hook = nullptr;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_state.stop = nullptr;
    ArmOverflowGuard();
    ReleaseUnusedStack();
  }
  RunningWork(const RunningWork&) = delete;
  RunningWork& operator=(const RunningWork&) = delete;
};

struct StartArguments {
  EngineThreads* pool;
  std::size_t index;
};

}  // namespace

EngineThreads::EngineThreads(std::size_t count, std::size_t stack_bytes)
    : threads_(std::max<std::size_t>(count, 1)) {
  std::call_once(g_handlers_installed, InstallHandlers);
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, stack_bytes);
  std::size_t started = 0;
  int error = 0;
  for (; started < threads_.size(); ++started) {
    auto arguments = std::make_unique<StartArguments>(StartArguments{this, started});
    error = ::pthread_create(&threads_[started].thread, &attributes, &EngineThreads::Start,
                             arguments.get());
    if (error != 0) break;
    arguments.release();  // the thread owns it now
  }
  ::pthread_attr_destroy(&attributes);
  if (error != 0) {
    threads_.resize(started);
    StopThreads();
    throw std::system_error(error, std::generic_category(), "pthread_create");
  }
}

EngineThreads::~EngineThreads() { StopThreads(); }

void EngineThreads::StopThreads() {
  {
    platform::MutexLock lock(mutex_);
    stopping_ = true;
  }
  queued_.NotifyAll();
  grace_given_.NotifyAll();
  for (auto& thread : threads_) ::pthread_join(thread.thread, nullptr);
  if (grace_timer_.joinable()) grace_timer_.join();
}

void* EngineThreads::Start(void* argument) {
  std::unique_ptr<StartArguments> arguments(static_cast<StartArguments*>(argument));
  arguments->pool->Loop(arguments->index);
  return nullptr;
}

void EngineThreads::Run(const std::string& script, const std::function<void()>& work) {
  Job job;
  job.work = &work;
  job.script = &script;
  platform::MutexLock lock(mutex_);
  if (closing_.load()) throw std::runtime_error("PHP engine stopping");
  jobs_.push_back(&job);
  queued_.NotifyOne();
  while (!job.done) job.ended.Wait(mutex_);
  if (job.error) std::rethrow_exception(job.error);
}

void EngineThreads::RunHere(const std::string& script, const std::function<void()>& work) {
  if (!t_caller_stack) t_caller_stack = std::make_unique<AlternateStack>();
  Caller caller;
  caller.thread = ::pthread_self();
  {
    platform::MutexLock lock(mutex_);
    if (closing_.load()) throw std::runtime_error("PHP engine stopping");
    caller.next = callers_;
    if (callers_ != nullptr) callers_->previous = &caller;
    callers_ = &caller;
  }
  struct Leave {
    EngineThreads& pool;
    Caller& caller;
    ~Leave() {
      {
        platform::MutexLock lock(pool.mutex_);
        if (caller.previous != nullptr) caller.previous->next = caller.next;
        if (caller.next != nullptr) caller.next->previous = caller.previous;
        if (pool.callers_ == &caller) pool.callers_ = caller.next;
      }
      pool.job_ended_.NotifyAll();
      // A wake signal sent while the work ran is pending at the latest now
      // (it was sent under the lock just taken): a system call takes it
      // here, where its handler finds nothing to stop, rather than cutting
      // short the caller's next wait.
      if (caller.stop.asked.load()) ::syscall(SYS_getpid);
    }
  } leave{*this, caller};
  const RunningWork running(script, caller.stop);
  work();
}

void EngineThreads::AskStop(StopRequest& stop, const pthread_t* thread, int grace_seconds) {
  stop.grace_seconds.store(grace_seconds);
  stop.asked.store(true);
  if (thread == nullptr) return;  // queued: its hook runs once it sets one
  // The argument is stored before the hook, read after it.
  if (auto hook = stop.hook.load()) hook(stop.argument.load());
  ::pthread_kill(*thread, WakeSignal());
}

void EngineThreads::StopRunning(int ended_grace) {
  platform::MutexLock lock(mutex_);
  for (Job* job : jobs_) AskStop(job->stop, nullptr, ended_grace);
  for (const auto& thread : threads_) {
    if (thread.job != nullptr) AskStop(thread.job->stop, &thread.thread, ended_grace);
  }
  for (Caller* caller = callers_; caller != nullptr; caller = caller->next) {
    AskStop(caller->stop, &caller->thread, ended_grace);
  }
}

void EngineThreads::StopAfter(std::chrono::seconds grace) {
  const auto end = std::chrono::steady_clock::now() + grace;
  // A grace given at an earlier switch that ends sooner stays.
  auto give = [&](StopRequest& stop) {
    if (end >= stop.grace_end) return;
    stop.grace_end = end;
    stop.grace = grace;
  };
  platform::MutexLock lock(mutex_);
  for (Job* job : jobs_) give(job->stop);
  for (const auto& thread : threads_) {
    if (thread.job != nullptr) give(thread.job->stop);
  }
  for (Caller* caller = callers_; caller != nullptr; caller = caller->next) give(caller->stop);
  if (!grace_timer_started_ && !stopping_) {
    grace_timer_started_ = true;
    grace_timer_ = std::thread([this] { RunGraceTimer(); });
  }
  grace_given_.NotifyAll();
}

void EngineThreads::RunGraceTimer() {
  using Clock = std::chrono::steady_clock;
  platform::MutexLock lock(mutex_);
  while (!stopping_) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    // Stops the work whose grace has ended; notes when the next one ends.
    auto look = [&](StopRequest& stop, const pthread_t* thread) {
      if (stop.grace_end == Clock::time_point::max()) return;
      if (stop.grace_end > now) {
        next = std::min(next, stop.grace_end);
        return;
      }
      stop.grace_end = Clock::time_point::max();
      AskStop(stop, thread, static_cast<int>(std::max<long long>(stop.grace.count(), 1)));
    };
    for (Job* job : jobs_) look(job->stop, nullptr);
    for (auto& thread : threads_) {
      if (thread.job != nullptr) look(thread.job->stop, &thread.thread);
    }
    for (Caller* caller = callers_; caller != nullptr; caller = caller->next) {
      look(caller->stop, &caller->thread);
    }
    if (next == Clock::time_point::max()) {
      grace_given_.Wait(mutex_);
    } else {
      grace_given_.WaitUntil(mutex_, next);
    }
  }
}

void EngineThreads::Close() {
  {
    platform::MutexLock lock(mutex_);
    closing_.store(true);
    for (Job* job : jobs_) {
      job->error = std::make_exception_ptr(std::runtime_error("PHP engine stopping"));
      job->done = true;
      job->ended.NotifyOne();
    }
    jobs_.clear();
  }
  StopRunning();
}

bool EngineThreads::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  platform::MutexLock lock(mutex_);
  while (Busy()) {
    if (job_ended_.WaitUntil(mutex_, deadline) == std::cv_status::timeout) return !Busy();
  }
  return true;
}

bool EngineThreads::Busy() const {
  return callers_ != nullptr ||
         std::any_of(threads_.begin(), threads_.end(),
                     [](const EngineThread& thread) { return thread.job != nullptr; });
}

void EngineThreads::SetStopHook(void (*hook)(void*), void* argument) {
  // The handler may run between these stores: the argument is stored first
  // and the hook last, so that it never sees a hook with the wrong argument.
  t_state.stop_hook = nullptr;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_state.stop_argument = argument;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_state.stop_hook = hook;
  if (t_state.stop != nullptr) {
    t_state.stop->hook.store(nullptr);
    t_state.stop->argument.store(argument);
    t_state.stop->hook.store(hook);
  }
  // The stop may have come before the hook was there to be run.
  if (hook != nullptr && StopAsked()) hook(argument);
}

bool EngineThreads::StopAsked() { return t_state.stop != nullptr && t_state.stop->asked.load(); }

int EngineThreads::StopGrace() {
  return t_state.stop != nullptr ? t_state.stop->grace_seconds.load() : 0;
}

bool EngineThreads::OnEngineThread() { return t_state.running; }

void EngineThreads::RunOnThisThread(const std::string& script, const std::function<void()>& work) {
  char outer[sizeof t_state.script];
  std::memcpy(outer, t_state.script, sizeof outer);
  std::strncpy(t_state.script, script.c_str(), sizeof t_state.script - 1);
  struct Restore {
    char* outer;
    ~Restore() {
      t_state.stop_hook = nullptr;
      std::memcpy(t_state.script, outer, sizeof t_state.script);
      // As after each handed-over piece of work.
      ReleaseUnusedStack();
    }
  } restore{outer};
  work();
}

void EngineThreads::Loop(std::size_t index) {
  AlternateStack alternate_stack;
  platform::MutexLock lock(mutex_);
  while (true) {
    while (!stopping_ && jobs_.empty()) queued_.Wait(mutex_);
    if (jobs_.empty()) return;  // stopping, and nothing left
    Job* job = jobs_.front();
    jobs_.pop_front();
    threads_[index].job = job;
    {
      platform::MutexUnlock unlocked(mutex_);
      // A deep recursion's stack pages go back before the next request.
      const RunningWork running(*job->script, job->stop);
      try {
        (*job->work)();
      } catch (...) {
        job->error = std::current_exception();
      }
    }
    threads_[index].job = nullptr;
    // Told under the lock: the waiter cannot return, and take the job off
    // its stack, before this thread is done with it.
    job->done = true;
    job->ended.NotifyOne();
    job_ended_.NotifyAll();
  }
}

}  // namespace larkspire::php
