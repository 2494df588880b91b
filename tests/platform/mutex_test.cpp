// The annotated mutexes hand the standard ones over as the standard locks
// would: a wait lets go of the mutex and holds it again, the scoped locks
// take and give back exactly once. (The ThreadSanitizer leg also reports
// a mutex given back twice or by the wrong thread.)
#include "platform/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace larkspire::platform {
namespace {

using namespace std::chrono_literals;

// Bounds the waits, so that a wait that keeps the mutex fails the test
// instead of hanging it.
constexpr auto kPatience = 10s;

TEST(ConditionVariable, AWaitLetsGoOfTheMutexUntilNotifiedAndHoldsItAgain) {
  Mutex mutex;
  ConditionVariable told;
  bool ready = false;
  std::thread notifier;
  {
    MutexLock lock(mutex);
    // Starts while the mutex is held: it can set `ready` only while the
    // wait below has let go of it.
    notifier = std::thread([&] {
      MutexLock notifier_lock(mutex);
      ready = true;
      told.NotifyOne();
    });
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!ready) {
      if (told.WaitUntil(mutex, deadline) == std::cv_status::timeout) break;
    }
    EXPECT_TRUE(ready) << "the wait kept the mutex";
  }
  notifier.join();
  // Given back once at the end of the scope: another thread takes it.
  std::thread([&] { MutexLock again(mutex); }).join();
}

TEST(ConditionVariable, WaitsThatNobodyEndsTellATimeout) {
  Mutex mutex;
  ConditionVariable never_told;
  MutexLock lock(mutex);
  const auto deadline = std::chrono::steady_clock::now() + 20ms;
  // A wait may end early without a notification; it never says "no
  // timeout" after its deadline.
  std::cv_status until = std::cv_status::no_timeout;
  for (int i = 0; i < 100 && until == std::cv_status::no_timeout; ++i) {
    until = never_told.WaitUntil(mutex, deadline);
  }
  EXPECT_EQ(until, std::cv_status::timeout);
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);

  std::cv_status for_a_while = std::cv_status::no_timeout;
  for (int i = 0; i < 100 && for_a_while == std::cv_status::no_timeout; ++i) {
    for_a_while = never_told.WaitFor(mutex, 1ms);
  }
  EXPECT_EQ(for_a_while, std::cv_status::timeout);
}

TEST(MutexLock, UnlockAndMutexUnlockLetOtherThreadsInAndGiveBackOnce) {
  Mutex mutex;
  int entered = 0;
  auto enter = [&] {
    MutexLock other(mutex);
    ++entered;
  };
  {
    MutexLock lock(mutex);
    {
      MutexUnlock unlocked(mutex);
      std::thread(enter).join();
    }
    ++entered;  // held again here
    lock.Unlock();
    std::thread(enter).join();
    lock.Lock();
    ++entered;
    lock.Unlock();
  }  // given back already: the end does nothing
  std::thread(enter).join();
  EXPECT_EQ(entered, 5);
}

TEST(SharedMutex, ReadersShareItAndAWriterHasItAlone) {
  SharedMutex mutex;
  int value = 0;
  {
    ReaderMutexLock reader(mutex);
    // A second reader gets in while the first holds it.
    std::thread([&] { ReaderMutexLock other_reader(mutex); }).join();
  }
  {
    WriterMutexLock writer(mutex);
    value = 1;
  }
  std::thread([&] {
    ReaderMutexLock reader(mutex);
    EXPECT_EQ(value, 1);
  }).join();
}

}  // namespace
}  // namespace larkspire::platform
