// Requests of the engine without a resource manager: one at a time, all on
// one thread of their own, in the order they came, failures back to the
// caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "php/serial_engine_thread.h"

namespace larkspire::php {
namespace {

// Eight callers make 50 requests each. Every request records how many are running and on which
// thread, and the totals are judged after all callers have been joined.
TEST(SerialEngineThread, RequestsFromManyThreadsRunOneAtATimeOnItsOwnThread) {
  SerialEngineThread engine;
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};
  std::atomic<int> ran{0};
  std::mutex ids_mutex;  // guards ids
  std::set<std::thread::id> ids;
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        engine.Run([&] {
          int now = ++running;
          int seen = most_at_once.load();
          // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends
          // once the new value is stored or another thread has stored one at least as high.
          while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
          }
          {
            std::lock_guard lock(ids_mutex);
            ids.insert(std::this_thread::get_id());
          }
          // Holds the request open briefly, so that a second one running alongside would be
          // noticed.
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          --running;
          ++ran;
        });
      }
    });
  }
  std::set<std::thread::id> caller_ids;
  for (auto& caller : callers) {
    // The id has to be read before join; a joined thread no longer has one.
    caller_ids.insert(caller.get_id());
    caller.join();
  }
  EXPECT_EQ(ran.load(), 8 * 50);
  EXPECT_EQ(most_at_once.load(), 1);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(caller_ids.count(*ids.begin()), 0u);
  EXPECT_NE(*ids.begin(), std::this_thread::get_id());
}

// The second request shows that the engine's thread outlives an exception.
TEST(SerialEngineThread, WhatARequestThrowsReachesItsCallerAndTheNextOneRuns) {
  SerialEngineThread engine;
  EXPECT_THROW(engine.Run([] { throw std::runtime_error("script failed"); }),
               std::runtime_error);
  bool ran = false;
  engine.Run([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(SerialEngineThread, ReturnsOnlyOnceTheRequestHasEnded) {
  SerialEngineThread engine;
  std::vector<int> order;
  // Makes the order certain: the main thread waits for this flag, so its own request cannot get in
  // before the first.
  std::atomic<bool> first_started{false};
  std::thread other([&] {
    engine.Run([&] {
      first_started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      order.push_back(1);
    });
  });
  while (!first_started) std::this_thread::yield();
  engine.Run([&] { order.push_back(2); });
  // order needs no lock, since the three additions follow one another. If Run returned early, 3
  // could land before 2.
  order.push_back(3);
  other.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace larkspire::php
