// The engine's request threads: a fixed number of them, requests in the
// order they came, failures back to the caller, large stacks, a line naming
// the script when one crashes, and a bounded stop; and the same for a caller
// that runs its request itself.
#include "php/engine_threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csetjmp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/sized_thread.h"
#include "php/overflow_guard.h"
#include "php/thread_stack.h"

namespace larkspire::php {
namespace {

using namespace std::chrono_literals;
const std::string kScript = "/srv/site/page.php";

// Runs 8 callers x 50 requests on `threads` and returns the most seen
// running at once and the engine threads seen.
std::pair<int, std::set<std::thread::id>> RunMany(EngineThreads& threads) {
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};
  std::atomic<int> ran{0};
  std::mutex ids_mutex;  // guards ids
  std::set<std::thread::id> ids;
  std::vector<std::thread> callers;
  std::set<std::thread::id> caller_ids;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        threads.Run(kScript, [&] {
          int now = ++running;
          int seen = most_at_once.load();
          while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
          }
          {
            std::lock_guard lock(ids_mutex);
            ids.insert(std::this_thread::get_id());
          }
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          --running;
          ++ran;
        });
      }
    });
  }
  for (auto& caller : callers) {
    caller_ids.insert(caller.get_id());
    caller.join();
  }
  EXPECT_EQ(ran.load(), 8 * 50);
  for (const auto& id : ids) EXPECT_EQ(caller_ids.count(id), 0u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
  return {most_at_once.load(), ids};
}

TEST(EngineThreads, OneThreadRunsRequestsFromManyThreadsOneAtATime) {
  EngineThreads threads(1);
  auto [most_at_once, ids] = RunMany(threads);
  EXPECT_EQ(most_at_once, 1);
  EXPECT_EQ(ids.size(), 1u);
}

TEST(EngineThreads, NeverMoreAtOnceThanThreads) {
  EngineThreads threads(3);
  auto [most_at_once, ids] = RunMany(threads);
  EXPECT_LE(most_at_once, 3);
  EXPECT_LE(ids.size(), 3u);
}

TEST(EngineThreads, AsManyRunAtOnceAsThereAreThreadsAndTheNextWaits) {
  EngineThreads threads(2);
  std::atomic<int> running{0};
  std::atomic<bool> release{false};
  std::atomic<bool> third_ran{false};
  auto hold = [&] {
    ++running;
    while (!release) std::this_thread::sleep_for(1ms);
  };
  std::thread first([&] { threads.Run(kScript, hold); });
  std::thread second([&] { threads.Run(kScript, hold); });
  // Both run at once: neither waits for the other to end.
  for (int i = 0; i < 5000 && running < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(running.load(), 2);
  std::thread third([&] { threads.Run(kScript, [&] { third_ran = true; }); });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(third_ran) << "a third request ran beside two on two threads";
  release = true;
  first.join();
  second.join();
  third.join();
  EXPECT_TRUE(third_ran);
}

TEST(EngineThreads, WhatARequestThrowsReachesItsCallerAndTheNextOneRuns) {
  EngineThreads threads(1);
  EXPECT_THROW(threads.Run(kScript, [] { throw std::runtime_error("script failed"); }),
               std::runtime_error);
  bool ran = false;
  threads.Run(kScript, [&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(EngineThreads, ReturnsOnlyOnceTheRequestHasEnded) {
  EngineThreads threads(1);
  std::vector<int> order;
  std::atomic<bool> first_started{false};
  std::thread other([&] {
    threads.Run(kScript, [&] {
      first_started = true;
      std::this_thread::sleep_for(100ms);
      order.push_back(1);
    });
  });
  while (!first_started) std::this_thread::yield();
  threads.Run(kScript, [&] { order.push_back(2); });
  order.push_back(3);
  other.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Uses about `frames` x 4 KiB of stack.
int Recurse(int frames) {
  volatile char page[4096];
  page[0] = static_cast<char>(frames);
  page[sizeof page - 1] = 1;
  if (frames == 0) return page[0];
  return Recurse(frames - 1) + page[sizeof page - 1];
}

TEST(EngineThreads, RequestsHaveALargeStack) {
  EngineThreads threads(2);
  int result = -1;
  // 64 MiB, eight times a default thread's stack.
  threads.Run(kScript, [&] { result = Recurse(16 * 1024); });
  EXPECT_EQ(result, 16 * 1024);
}

TEST(EngineThreadsDeathTest, ACrashNamesTheScriptOnStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EngineThreads threads(1, 1 << 20);
        threads.Run(kScript, [] { Recurse(1 << 20); });
      },
      // Killed by the signal; under AddressSanitizer, ended by its report.
      [](int status) {
        return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
      },
      "larkspire: crash while running /srv/site/page.php\n");
}

// Stands for the engine's stop flag.
void SetFlag(void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

TEST(EngineThreads, CloseWakesRunningRequestsAndRefusesTheRest) {
  EngineThreads threads(1);
  std::atomic<bool> started{false};
  std::atomic<bool> asked_to_stop{false};
  std::atomic<bool> sleep_cut_short{false};
  std::thread running([&] {
    threads.Run(kScript, [&] {
      threads.SetStopHook(SetFlag, &asked_to_stop);
      started = true;
      // A long wait in the system, as a script's sleep(): the wake-up cuts it.
      timespec wait{60, 0};
      sleep_cut_short = ::nanosleep(&wait, &wait) != 0 && errno == EINTR;
      while (!asked_to_stop) std::this_thread::sleep_for(1ms);
    });
  });
  while (!started) std::this_thread::sleep_for(1ms);
  std::atomic<bool> queued_ran{false};
  std::atomic<bool> queued_refused{false};
  std::thread queued([&] {
    try {
      threads.Run(kScript, [&] { queued_ran = true; });
    } catch (const std::runtime_error& error) {
      queued_refused = std::string(error.what()) == "PHP engine stopping";
    }
  });
  std::this_thread::sleep_for(50ms);  // the second request is queued by now
  auto before = std::chrono::steady_clock::now();
  threads.Close();
  running.join();
  queued.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(sleep_cut_short);
  EXPECT_TRUE(asked_to_stop);
  EXPECT_FALSE(queued_ran);
  EXPECT_TRUE(queued_refused);
  EXPECT_THROW(threads.Run(kScript, [] {}), std::runtime_error);
}

// A profile switch: the work running and queued then is asked to stop
// (the queued work as soon as it sets its hook), later work is not, and
// the threads keep taking work.
TEST(EngineThreads, StopRunningAsksTheWorkOfNowAndNotTheWorkOfLater) {
  EngineThreads threads(1);
  std::atomic<bool> started{false};
  std::atomic<bool> running_asked{false};
  std::atomic<bool> queued_asked{false};
  std::atomic<bool> later_asked{false};
  std::thread running([&] {
    threads.Run(kScript, [&] {
      threads.SetStopHook(SetFlag, &running_asked);
      started = true;
      timespec wait{60, 0};
      ::nanosleep(&wait, &wait);  // cut short by the wake-up
      while (!running_asked) std::this_thread::sleep_for(1ms);
    });
  });
  while (!started) std::this_thread::sleep_for(1ms);
  std::thread queued(
      [&] { threads.Run(kScript, [&] { threads.SetStopHook(SetFlag, &queued_asked); }); });
  std::this_thread::sleep_for(50ms);  // queued by now
  EXPECT_FALSE(threads.WaitIdle(std::chrono::steady_clock::now() + 10ms));
  const auto before = std::chrono::steady_clock::now();
  threads.StopRunning();
  running.join();
  queued.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(running_asked);
  EXPECT_TRUE(queued_asked);
  EXPECT_TRUE(threads.WaitIdle(std::chrono::steady_clock::now()));
  bool stop_asked = true;
  threads.Run(kScript, [&] {
    threads.SetStopHook(SetFlag, &later_asked);
    stop_asked = EngineThreads::StopAsked();
  });
  EXPECT_FALSE(later_asked);
  EXPECT_FALSE(stop_asked);
}

// A profile switch's grace: the work running and queued then goes on
// until the grace ends and is then asked to stop, the stop naming the
// grace; work that ends within it, and work handed over later, are never
// asked.
TEST(EngineThreads, StopAfterAsksOnlyTheWorkOfNowOnceTheGraceHasEnded) {
  EngineThreads threads(2);
  using Clock = std::chrono::steady_clock;
  struct Seen {
    std::atomic<bool> started{false};
    std::atomic<bool> asked{false};
    std::atomic<int> grace{-1};
    Clock::time_point asked_at;
  };
  // Runs until asked to stop or `until`, noting when it was asked.
  auto work = [&](Seen& seen, Clock::time_point until) {
    return [&seen, until] {
      seen.started = true;
      while (!EngineThreads::StopAsked() && Clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      if (!EngineThreads::StopAsked()) return;
      seen.asked_at = Clock::now();
      seen.grace = EngineThreads::StopGrace();
      seen.asked = true;
    };
  };
  Seen running, brief, queued, later;
  const auto start = Clock::now();
  std::thread running_thread([&] { threads.Run(kScript, work(running, start + 20s)); });
  std::thread brief_thread([&] { threads.Run(kScript, work(brief, start + 300ms)); });
  while (!running.started || !brief.started) std::this_thread::sleep_for(1ms);
  // Both threads are busy: this one waits in the queue.
  std::thread queued_thread([&] { threads.Run(kScript, work(queued, Clock::now() + 20s)); });
  std::this_thread::sleep_for(50ms);
  const auto switched = Clock::now();
  threads.StopAfter(1s);
  brief_thread.join();
  std::thread later_thread([&] { threads.Run(kScript, work(later, Clock::now() + 2s)); });
  running_thread.join();
  queued_thread.join();
  later_thread.join();
  ASSERT_TRUE(running.asked);
  EXPECT_GE(running.asked_at - switched, 1s);
  EXPECT_LT(running.asked_at - switched, 6s);
  EXPECT_EQ(running.grace, 1);
  ASSERT_TRUE(queued.asked);
  EXPECT_EQ(queued.grace, 1);
  EXPECT_FALSE(brief.asked);
  EXPECT_FALSE(later.asked);
  // A stop of the exit names no grace.
  Seen stopped;
  std::thread stopped_thread([&] { threads.Run(kScript, work(stopped, Clock::now() + 20s)); });
  while (!stopped.started) std::this_thread::sleep_for(1ms);
  threads.StopRunning();
  stopped_thread.join();
  EXPECT_TRUE(stopped.asked);
  EXPECT_EQ(stopped.grace, 0);
}

TEST(EngineThreads, AHookSetAfterCloseRunsAtOnce) {
  EngineThreads threads(1);
  std::atomic<bool> asked_to_stop{false};
  std::atomic<bool> in_work{false};
  std::atomic<bool> closed{false};
  std::thread running([&] {
    threads.Run(kScript, [&] {
      in_work = true;
      while (!closed) std::this_thread::sleep_for(1ms);
      threads.SetStopHook(SetFlag, &asked_to_stop);
    });
  });
  while (!in_work) std::this_thread::sleep_for(1ms);
  threads.Close();
  closed = true;
  running.join();
  EXPECT_TRUE(asked_to_stop);
}

// Runs `body` on a thread of its own with `stack_bytes` of stack, as a
// connection thread sized for the engine, and waits for it.
void OnThreadWithStack(std::size_t stack_bytes, const std::function<void()>& body) {
  http::SizedThread(stack_bytes, body).Join();
}

pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

TEST(EngineThreadsRunHere, RunsOnTheCallingThreadAndThrowsItsFailuresThere) {
  EngineThreads threads(1);
  pid_t caller = 0;
  pid_t ran_on = 0;
  bool inside = false;
  OnThreadWithStack(1 << 20, [&] {
    caller = ThreadId();
    threads.RunHere(kScript, [&] {
      ran_on = ThreadId();
      inside = EngineThreads::OnEngineThread();
    });
    EXPECT_FALSE(EngineThreads::OnEngineThread());
    EXPECT_THROW(threads.RunHere(kScript, [] { throw std::runtime_error("script failed"); }),
                 std::runtime_error);
  });
  EXPECT_NE(caller, 0);
  EXPECT_EQ(ran_on, caller);
  EXPECT_TRUE(inside);
}

TEST(EngineThreadsRunHereDeathTest, ACrashOnTheCallingThreadNamesTheScript) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EngineThreads threads(1);
        OnThreadWithStack(1 << 20, [&] { threads.RunHere(kScript, [] { Recurse(1 << 20); }); });
      },
      [](int status) {
        return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
      },
      "larkspire: crash while running /srv/site/page.php\n");
}

// StopRunning and Close reach work a caller runs itself as they reach the
// engine threads': its hook runs, its wait in the system is cut short;
// WaitIdle waits for it; after Close no caller starts work.
TEST(EngineThreadsRunHere, StopCloseAndWaitIdleReachTheCallersWork) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "Close" : "StopRunning");
    EngineThreads threads(1);
    std::atomic<bool> started{false};
    std::atomic<bool> asked_to_stop{false};
    bool sleep_cut_short = false;
    std::thread caller([&] {
      threads.RunHere(kScript, [&] {
        threads.SetStopHook(SetFlag, &asked_to_stop);
        started = true;
        timespec wait{60, 0};
        sleep_cut_short = ::nanosleep(&wait, &wait) != 0 && errno == EINTR;
        while (!asked_to_stop) std::this_thread::sleep_for(1ms);
      });
    });
    while (!started) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(threads.WaitIdle(std::chrono::steady_clock::now() + 20ms));
    if (close) {
      threads.Close();
    } else {
      threads.StopRunning();
    }
    EXPECT_TRUE(threads.WaitIdle(std::chrono::steady_clock::now() + 10s));
    caller.join();
    EXPECT_TRUE(sleep_cut_short);
    EXPECT_TRUE(asked_to_stop);
    bool ran = false;
    if (close) {
      EXPECT_THROW(threads.RunHere(kScript, [&] { ran = true; }), std::runtime_error);
      EXPECT_FALSE(ran);
    } else {
      // Later work is not asked to stop.
      threads.RunHere(kScript, [&] { ran = !EngineThreads::StopAsked(); });
      EXPECT_TRUE(ran);
    }
  }
}

// Uses about `frames` x 4 KiB of stack and notes the lowest page it wrote.
int RecurseNoting(int frames, std::uintptr_t& deepest) {
  volatile char page[4096];
  page[0] = static_cast<char>(frames);
  page[sizeof page - 1] = 1;
  if (frames == 0) {
    deepest = reinterpret_cast<std::uintptr_t>(&page[0]);
    return page[0];
  }
  return RecurseNoting(frames - 1, deepest) + page[sizeof page - 1];
}

bool Resident(std::uintptr_t address) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned char resident = 0;
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(address & ~(page - 1)), page, &resident), 0);
  return (resident & 1) != 0;
}

// The pages a deep request committed go back once it has ended, whether
// the request before it was deep or shallow; a shallow one keeps what is
// near the top.
TEST(EngineThreadsRunHere, TheStackADeepRequestCommittedGoesBack) {
  EngineThreads threads(1);
  OnThreadWithStack(kEngineThreadStackBytes, [&] {
    for (const int frames : {8 * 1024, 8 * 1024, 4, 8 * 1024, 4}) {
      SCOPED_TRACE(frames);
      std::uintptr_t deepest = 0;
      threads.RunHere(kScript, [&] { RecurseNoting(frames, deepest); });
      const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
      if (frame - deepest > kStackKeptBytes + (1 << 20)) {
        EXPECT_FALSE(Resident(deepest));
      } else {
        EXPECT_TRUE(Resident(deepest));
      }
    }
  });
}

// The overflow guard (php/overflow_guard.h), with a stand-in for the
// engine's way out: a longjmp back to where the work began, as the
// engine's bailout goes back to its own address.
thread_local std::jmp_buf* t_way_back = nullptr;
thread_local std::size_t t_left_with = 0;

bool LeaveWhereAWayBackIs(std::uintptr_t) { return t_way_back != nullptr; }
bool LeaveNowhere(std::uintptr_t) { return false; }
void GoBack(std::size_t stack_bytes) {
  t_left_with = stack_bytes;
  std::longjmp(*t_way_back, 1);
}

// Sets the way out for the span of a test.
class Escape {
 public:
  explicit Escape(bool (*may_leave)(std::uintptr_t)) { SetOverflowEscape({may_leave, GoBack}); }
  ~Escape() { SetOverflowEscape({}); }
  Escape(const Escape&) = delete;
  Escape& operator=(const Escape&) = delete;
};

// Runs `work` with a way back; true when it was sent out of it.
bool RunWithWayBack(void (*work)()) {
  std::jmp_buf back;
  if (setjmp(back) != 0) {
    t_way_back = nullptr;
    return true;
  }
  t_way_back = &back;
  work();
  t_way_back = nullptr;
  return false;
}

void RecurseWithoutEnd() { Recurse(1 << 30); }

// Descends until its frame is below `until`.
std::uintptr_t Descend(std::uintptr_t until) {
  volatile char page[4096];
  page[0] = 1;
  const auto frame = reinterpret_cast<std::uintptr_t>(&page[0]);
  if (frame <= until) return frame;
  const std::uintptr_t deepest = Descend(until);
  return deepest + static_cast<std::uintptr_t>(page[0] - 1);
}

constexpr std::size_t kGuardedStack = std::size_t{64} << 20;

// Where the calling thread's guard ends above.
std::uintptr_t GuardTop() {
  const ThreadStack& stack = CurrentThreadStack();
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return ((stack.low + page - 1) & ~(page - 1)) + kOverflowGuardBytes;
}

// Every engine thread and a caller running work itself: each is sent out
// at its guard, with the stack it had above it, time after time, and runs
// the next work as usual.
TEST(EngineThreadsOverflow, EveryThreadIsSentOutAtItsGuardTimeAfterTime) {
  const Escape escape(LeaveWhereAWayBackIs);
  constexpr int kThreads = 2;
  EngineThreads threads(kThreads, kGuardedStack);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Both at once, so on both engine threads.
    std::atomic<int> inside{0};
    std::vector<std::thread> callers;
    std::mutex seen_mutex;  // guards seen
    std::set<std::thread::id> seen;
    for (int i = 0; i < kThreads; ++i) {
      callers.emplace_back([&] {
        bool left = false;
        std::size_t left_with = 0;
        threads.Run(kScript, [&] {
          ++inside;
          while (inside.load() < kThreads) std::this_thread::sleep_for(1ms);
          left = RunWithWayBack(RecurseWithoutEnd);
          left_with = t_left_with;
          EXPECT_EQ(Recurse(4), 4);
          std::lock_guard lock(seen_mutex);
          seen.insert(std::this_thread::get_id());
        });
        EXPECT_TRUE(left);
        EXPECT_GT(left_with, kGuardedStack - kOverflowGuardBytes - (std::size_t{1} << 20));
        EXPECT_LE(left_with, kGuardedStack - kOverflowGuardBytes);
      });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(seen.size(), std::size_t{kThreads});
    OnThreadWithStack(kGuardedStack, [&] {
      for (int again = 0; again < 2; ++again) {
        bool left = false;
        threads.RunHere(kScript, [&] { left = RunWithWayBack(RecurseWithoutEnd); });
        EXPECT_TRUE(left);
      }
    });
  }
}

// Code that may not be left where it faulted in the guard gets the guard's
// stack, step by step, and runs on; the guard is closed again for the next
// work, which is sent out at its top.
TEST(EngineThreadsOverflow, CodeThatMayNotBeLeftRunsOnInTheGuard) {
  EngineThreads threads(1);
  OnThreadWithStack(kGuardedStack, [&] {
    {
      const Escape escape(LeaveNowhere);
      std::uintptr_t deepest = 0;
      threads.RunHere(kScript, [&] { deepest = Descend(GuardTop() - (std::size_t{1} << 20)); });
      EXPECT_LT(deepest, GuardTop() - (std::size_t{1} << 20) + 1);
    }
    const Escape escape(LeaveWhereAWayBackIs);
    bool left = false;
    threads.RunHere(kScript, [&] { left = RunWithWayBack(RecurseWithoutEnd); });
    EXPECT_TRUE(left);
  });
}

// Stands for a function of the C library or a sanitizer's runtime that the
// engine calls at every level of its recursion, and whose large frame is
// what reaches the guard each time: its code is in a section of its own,
// which is not to be left.
__attribute__((noinline, section("larkspire_test_leaf"))) int Leaf(int value) {
  volatile char frame[16384];
  for (std::size_t at = sizeof frame; at >= 4096; at -= 4096) frame[at - 1] = 1;
  frame[0] = static_cast<char>(value);
  return frame[0] + frame[sizeof frame - 1] - 1;
}
extern "C" char __start_larkspire_test_leaf[];  // NOLINT: the linker's names
extern "C" char __stop_larkspire_test_leaf[];   // NOLINT

extern "C" char __executable_start[];  // NOLINT
extern "C" char etext[];               // NOLINT

// This program's code but the leaf's.
bool LeaveOutsideTheLeaf(std::uintptr_t instruction) {
  const auto in = [instruction](const char* low, const char* high) {
    return instruction >= reinterpret_cast<std::uintptr_t>(low) &&
           instruction < reinterpret_cast<std::uintptr_t>(high);
  };
  return t_way_back != nullptr && in(__executable_start, etext) &&
         !in(__start_larkspire_test_leaf, __stop_larkspire_test_leaf);
}

int RecurseThroughTheLeaf(int frames) {
  volatile char page[1024];
  page[0] = static_cast<char>(Leaf(frames));
  if (frames == 0) return 0;
  return RecurseThroughTheLeaf(frames - 1) + page[0] - static_cast<char>(frames);
}

void RecurseThroughTheLeafWithoutEnd() { RecurseThroughTheLeaf(1 << 30); }

// Where every fault in the guard is in code that may not be left, that
// code ends as usual and the return into its caller leads out.
TEST(EngineThreadsOverflow, AReturnFromCodeThatMayNotBeLeftLeadsOut) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "returns are diverted on x86-64 only";
#endif
  const Escape escape(LeaveOutsideTheLeaf);
  EngineThreads threads(1);
  OnThreadWithStack(kGuardedStack, [&] {
    for (int again = 0; again < 2; ++again) {
      bool left = false;
      threads.RunHere(kScript, [&] { left = RunWithWayBack(RecurseThroughTheLeafWithoutEnd); });
      EXPECT_TRUE(left);
    }
  });
}

// A guard fault that may not be left and leaves no room, and a fault
// outside the guard, end the process with the crash line as before.
TEST(EngineThreadsOverflowDeathTest, OtherFaultsStillEndTheProcessWithTheCrashLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool (*may_leave)(std::uintptr_t);
    void (*fault)();
  };
  const Case cases[] = {
      {"overflow in code that may not be left", LeaveNowhere, RecurseWithoutEnd},
      {"a write to an unreadable page outside the guard", LeaveWhereAWayBackIs,
       [] {
         void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         *static_cast<volatile int*>(page) = 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          const Escape escape(c.may_leave);
          EngineThreads threads(1);
          OnThreadWithStack(kGuardedStack,
                            [&] { threads.RunHere(kScript, [&] { RunWithWayBack(c.fault); }); });
        },
        [](int status) {
          return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
        },
        "larkspire: crash while running /srv/site/page.php\n");
  }
}

}  // namespace
}  // namespace larkspire::php
