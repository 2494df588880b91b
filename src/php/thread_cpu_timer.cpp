#include "php/thread_cpu_timer.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace larkspire::php {

namespace {

// The calling thread's processor-time timer, made at its first use and
// deleted when the thread ends; each request only arms it and disarms it.
class ThreadTimer {
 public:
  ThreadTimer() = default;
  ~ThreadTimer() {
    if (created_) ::timer_delete(id_);
  }
  ThreadTimer(const ThreadTimer&) = delete;
  ThreadTimer& operator=(const ThreadTimer&) = delete;

  // Null when no timer can be made (errno tells why).
  timer_t* Get() {
    if (!created_) {
      sigevent event{};
      event.sigev_notify = SIGEV_THREAD_ID;
      event.sigev_signo = SIGPROF;
      event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
      if (::timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &id_) != 0) return nullptr;
      created_ = true;
    }
    return &id_;
  }

  // Whether the timer may be armed: false once disarmed, so that the
  // engine's second disarming at a request's end (its shutdown, then its
  // settings put back) needs no system call.
  bool Armed() const { return armed_; }
  void SetArmed(bool armed) { armed_ = armed; }

 private:
  timer_t id_{};
  bool created_ = false;
  bool armed_ = false;
};

thread_local ThreadTimer t_timer;

timespec ToTimespec(const timeval& value) {
  return {value.tv_sec, static_cast<long>(value.tv_usec) * 1000};
}

timeval ToTimeval(const timespec& value) {
  return {value.tv_sec, static_cast<suseconds_t>(value.tv_nsec / 1000)};
}

// Only system calls: the engine also re-arms the timer from its signal
// handler (the hard time limit).
int SetThreadTimer(const itimerval* value, itimerval* old_value) {
  timer_t* timer = t_timer.Get();
  if (timer == nullptr) return -1;
  itimerspec next{};
  if (value != nullptr) {
    next.it_value = ToTimespec(value->it_value);
    next.it_interval = ToTimespec(value->it_interval);
  }
  const bool arming = next.it_value.tv_sec != 0 || next.it_value.tv_nsec != 0;
  if (!arming && !t_timer.Armed() && old_value == nullptr) return 0;
  itimerspec previous{};
  if (::timer_settime(*timer, 0, &next, &previous) != 0) return -1;
  t_timer.SetArmed(arming);
  if (old_value != nullptr) {
    old_value->it_value = ToTimeval(previous.it_value);
    old_value->it_interval = ToTimeval(previous.it_interval);
  }
  return 0;
}

}  // namespace

void LinkThreadCpuTimer() {}

}  // namespace larkspire::php

// NOLINTNEXTLINE(readability-identifier-naming): the C library's name, which the engine calls
extern "C" int setitimer(__itimer_which_t which, const struct itimerval* value,
                         struct itimerval* old_value) noexcept {
  if (which == ITIMER_PROF) return larkspire::php::SetThreadTimer(value, old_value);
  return static_cast<int>(::syscall(SYS_setitimer, which, value, old_value));
}
