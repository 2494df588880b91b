#pragma once
// Mutexes, their scoped locks and a condition variable that Clang's
// thread-safety analysis sees (platform/thread_annotations.h). They wrap
// the standard ones, which libstdc++ leaves unannotated, and cost nothing
// more.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "platform/thread_annotations.h"

namespace larkspire::platform {

class ConditionVariable;

// A std::mutex.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class ConditionVariable;  // waits on mutex_ itself
  std::mutex mutex_;
};

// Holds a Mutex from its construction to its end. Unlock lets go of it
// early (the end then does nothing) and Lock takes it again.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() RELEASE() {
    if (locked_) mutex_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Lock() ACQUIRE() {
    mutex_.Lock();
    locked_ = true;
  }
  void Unlock() RELEASE() {
    mutex_.Unlock();
    locked_ = false;
  }

 private:
  Mutex& mutex_;
  bool locked_ = true;
};

// Lets go of a Mutex the caller holds for a scope and takes it again at
// the scope's end, also when an exception leaves it. (RELEASE on the
// destructor is how the analysis spells the end of any scoped capability.)
class SCOPED_CAPABILITY MutexUnlock {
 public:
  explicit MutexUnlock(Mutex& mutex) RELEASE(mutex) : mutex_(mutex) { mutex_.Unlock(); }
  ~MutexUnlock() RELEASE() { mutex_.Lock(); }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

 private:
  Mutex& mutex_;
};

// A std::condition_variable that waits with a Mutex the caller holds. A
// wait lets go of the mutex while it sleeps and holds it again when it
// returns, as std::condition_variable's does; to the analysis the mutex
// stays held (REQUIRES), which is what the code around the wait sees.
//
// Chosen over std::condition_variable_any on the Mutex: that one waits
// through a lock with lock()/unlock() members and takes an inner mutex of
// its own on every wait and notification; this one borrows the std::mutex
// inside the Mutex for the wait alone, so a wait costs what a standard one
// does. The condition is written as a loop around the wait at the call,
// in the function that holds the mutex: the analysis then checks that
// what the condition reads is read under it, which it could not inside a
// predicate lambda.
class ConditionVariable {
 public:
  ConditionVariable() = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  void NotifyOne() noexcept { condition_.notify_one(); }
  void NotifyAll() noexcept { condition_.notify_all(); }

  // Waits until notified (or woken spuriously).
  void Wait(Mutex& mutex) REQUIRES(mutex) {
    Borrowing(mutex, [this](std::unique_lock<std::mutex>& lock) { condition_.wait(lock); });
  }
  // Waits until notified (or woken spuriously) or `timeout` has passed:
  // std::cv_status::timeout then.
  template <class Rep, class Period>
  std::cv_status WaitFor(Mutex& mutex, const std::chrono::duration<Rep, Period>& timeout)
      REQUIRES(mutex) {
    return Borrowing(mutex, [&](std::unique_lock<std::mutex>& lock) {
      return condition_.wait_for(lock, timeout);
    });
  }
  // Waits until notified (or woken spuriously) or `deadline` is reached:
  // std::cv_status::timeout then.
  template <class Clock, class Duration>
  std::cv_status WaitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mutex) {
    return Borrowing(mutex, [&](std::unique_lock<std::mutex>& lock) {
      return condition_.wait_until(lock, deadline);
    });
  }

 private:
  // Runs `wait` with a std::unique_lock on the held mutex that neither
  // takes it first nor lets go of it after: the caller's lock owns it.
  template <class Wait>
  static std::invoke_result_t<Wait, std::unique_lock<std::mutex>&> Borrowing(Mutex& mutex,
                                                                             Wait&& wait) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    // Also when the wait throws: it has taken the mutex back by then.
    struct Disown {
      std::unique_lock<std::mutex>& borrowed;
      ~Disown() { borrowed.release(); }
    } disown{lock};
    return std::forward<Wait>(wait)(lock);
  }

  std::condition_variable condition_;
};

// A std::shared_mutex: one writer, or readers that share it.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds a SharedMutex alone (to write) for a scope.
class SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~WriterMutexLock() RELEASE() { mutex_.Unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// Holds a SharedMutex shared (to read) for a scope.
class SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.LockShared();
  }
  ~ReaderMutexLock() RELEASE() { mutex_.UnlockShared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mutex_;
};

}  // namespace larkspire::platform
