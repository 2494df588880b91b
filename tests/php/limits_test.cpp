// What one script may not do to the others: overflow the stack with deep
// data, or have its time limit counted from other threads' work.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine_environment.h"
#include "php/engine.h"
#include "php/stack_guard.h"

namespace larkspire::php::testing {
namespace {

using larkspire::testing::RawResponse;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Clients fetching a static file without pause while alive.
class StaticLoad {
 public:
  explicit StaticLoad(int clients) {
    for (int i = 0; i < clients; ++i) {
      threads_.emplace_back([this] {
        while (!stop_) {
          if (Get(EngineSite().Port(), "/static.txt").status_code == 200) ++served_;
        }
      });
    }
  }
  ~StaticLoad() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  int Served() const { return served_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::vector<std::thread> threads_;
};

// A GET that may wait long for its answer (a script queued behind another).
RawResponse GetPatiently(const std::string& target) {
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  return larkspire::testing::SendRaw(EngineSite().Port(), request, false, 60s);
}

TEST(PhpLimits, DeeplyNestedDataAnswersAndTheServerServesOn) {
  // 100,000 levels overflowed a default thread stack inside the engine.
  RawResponse deep = Get(EngineSite().Port(), "/deep.php?n=100000");
  EXPECT_EQ(deep.status_code, 200) << deep.raw;
  EXPECT_EQ(deep.body, "equal");
  // Deeper than memory_limit allows: the engine's own error.
  RawResponse deeper = Get(EngineSite().Port(), "/deep.php?n=5000000");
  EXPECT_EQ(deeper.status_code, 500) << deeper.raw;
  EXPECT_EQ(Get(EngineSite().Port(), "/echo.php").status_code, 200);
}

// A recursion that re-enters the engine until the stack would run out: the
// script gets the engine's Error, as PHP 8.3 has it (catchable; 500 when it
// is not caught), and the server serves on.
TEST(PhpLimits, ARecursionThatWouldOverflowTheStackIsAnError) {
  const std::string message = "Error: Maximum call stack size of " +
                              std::to_string(kGuardedStackBytes) +
                              " bytes reached. Infinite recursion?";
  RawResponse caught = GetPatiently("/recursion.php?catch=1");
  EXPECT_EQ(caught.status_code, 200) << caught.raw.substr(0, 300);
  EXPECT_EQ(caught.body, message);
  RawResponse uncaught = GetPatiently("/recursion.php");
  EXPECT_EQ(uncaught.status_code, 500) << uncaught.raw.substr(0, 300);
  EXPECT_EQ(Get(EngineSite().Port(), "/echo.php").status_code, 200);
}

// The stack pages a deep recursion touched go back to the system once its
// request has ended: eight at once, each on an engine thread of its own
// where there are several, leave the process near where it was.
TEST(PhpLimits, DeepRecursionsLeaveNoStackBehind) {
  auto at_once = [](std::size_t clients_at_once, const std::string& target) {
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < clients_at_once; ++i) {
      clients.emplace_back([&] { EXPECT_EQ(GetPatiently(target).status_code, 200); });
    }
    for (auto& client : clients) client.join();
  };
  // First as much of the engine's memory on every engine thread, twice, on
  // a shallow stack, so that what the engine keeps per thread after such a
  // request (its allocator's cached chunks) is there before counting.
  const std::size_t threads = Engine::Process().ThreadCount();
  at_once(threads, "/heap.php");
  at_once(threads, "/heap.php");
  const std::size_t idle = larkspire::testing::ResidentKib();
  at_once(8, "/recursion.php?catch=1");
  const std::size_t after = larkspire::testing::ResidentKib();
  RecordProperty("idle_kib", static_cast<int>(idle));
  RecordProperty("after_kib", static_cast<int>(after));
  EXPECT_LT(after, idle + 20 * 1024) << idle << " KiB -> " << after << " KiB";
}

TEST(PhpLimits, OtherThreadsWorkDoesNotCountAgainstAScriptsTimeLimit) {
  StaticLoad load(6);
  // 1.5 s asleep under a 2 s limit, while other threads keep the processors busy.
  RawResponse nap = Get(EngineSite().Port(), "/nap.php?limit=2&ms=1500");
  EXPECT_EQ(nap.status_code, 200) << nap.raw;
  EXPECT_EQ(nap.body, "slept");
  EXPECT_GT(load.Served(), 0);
}

// Debian's engine counts the script's own processor time: a script asleep
// past its limit goes on. The thread-safe engine's own per-thread timers
// count its wall-clock time, as PHP does on such builds.
TEST(PhpLimits, TheTimeCountedIsTheScriptsOwn) {
  RawResponse nap = GetPatiently("/nap.php?limit=1&ms=2500");
  if (Engine::Process().ThreadSafe()) {
    EXPECT_EQ(nap.status_code, 500) << nap.raw;
  } else {
    EXPECT_EQ(nap.status_code, 200) << nap.raw;
    EXPECT_EQ(nap.body, "slept");
  }
}

TEST(PhpLimits, EachScriptKeepsItsOwnTimeLimit) {
  // The first stops at its 2 s; the second, started beside it with 10 s,
  // is neither cut at the first's limit nor given it.
  RawResponse short_limit, long_limit;
  Clock::duration short_took{};
  std::thread first([&] {
    auto start = Clock::now();
    short_limit = GetPatiently("/spin.php?limit=2&seconds=30");
    short_took = Clock::now() - start;
  });
  std::this_thread::sleep_for(100ms);
  std::thread second([&] {
    long_limit = GetPatiently("/spin.php?limit=10&seconds=4");
  });
  first.join();
  second.join();
  EXPECT_EQ(short_limit.status_code, 500) << short_limit.raw;
  EXPECT_GE(short_took, 1500ms);
  EXPECT_LT(short_took, 30s);
  EXPECT_EQ(long_limit.status_code, 200) << long_limit.raw;
  EXPECT_EQ(long_limit.body, "done");
}

}  // namespace
}  // namespace larkspire::php::testing
