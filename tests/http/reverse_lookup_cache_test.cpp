// Reverse lookups remembered for a while: one lookup per address and
// lifetime, never more names kept than the capacity.
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "http/reverse_lookup_cache.h"

namespace larkspire::http {
namespace {

using namespace std::chrono_literals;

// A lookup that names each address after itself and counts its calls.
struct CountingLookup {
  // Points to a map owned by the test, so the counts arrive there even if the functor is copied.
  // The map must outlive the cache.
  std::map<std::string, int>* calls;
  std::string operator()(const std::string& address) const {
    ++(*calls)[address];
    return "host-" + address;
  }
};

TEST(ReverseLookupCache, LooksUpEachAddressOnceWhileTheNameLives) {
  std::map<std::string, int> calls;
  ReverseLookupCache cache(CountingLookup{&calls}, 1h, 16);
  EXPECT_EQ(cache.Find("10.0.0.1"), "host-10.0.0.1");
  EXPECT_EQ(cache.Find("10.0.0.1"), "host-10.0.0.1");
  EXPECT_EQ(cache.Find("10.0.0.2"), "host-10.0.0.2");
  EXPECT_EQ(calls["10.0.0.1"], 1);
  EXPECT_EQ(calls["10.0.0.2"], 1);
}

// Each row makes the second Find look up again for its own reason: a lifetime of zero, a capacity
// of zero, or 20 ms outlived by the 40 ms sleep. Find returns the right name even when nothing can
// be kept.
TEST(ReverseLookupCache, AnExpiredOrUnkeptNameIsLookedUpAgain) {
  struct Case {
    const char* what;
    ReverseLookupCache::Clock::duration lifetime;
    std::size_t capacity;
  };
  for (const Case& c : {Case{"no lifetime", 0s, 16}, Case{"no room", 1h, 0},
                        Case{"lifetime over", 20ms, 16}}) {
    SCOPED_TRACE(c.what);
    std::map<std::string, int> calls;
    ReverseLookupCache cache(CountingLookup{&calls}, c.lifetime, c.capacity);
    cache.Find("10.0.0.1");
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(cache.Find("10.0.0.1"), "host-10.0.0.1");
    EXPECT_EQ(calls["10.0.0.1"], 2);
  }
}

TEST(ReverseLookupCache, AFullCacheStartsAfreshInsteadOfGrowing) {
  std::map<std::string, int> calls;
  ReverseLookupCache cache(CountingLookup{&calls}, 1h, 4);
  // Addresses 0 to 3 fill the cache; address 4 clears it and is then stored itself. So 0 needs a
  // second lookup while 4 is still found.
  for (int i = 0; i < 5; ++i) cache.Find("10.0.0." + std::to_string(i));
  // The fifth address did not fit beside four live names: they went.
  cache.Find("10.0.0.0");
  cache.Find("10.0.0.4");
  EXPECT_EQ(calls["10.0.0.0"], 2);
  EXPECT_EQ(calls["10.0.0.4"], 1);
}

// Eight threads with 12 addresses each make 96 names for 8 places, so the cache keeps being
// cleared while others read it.
TEST(ReverseLookupCache, ManyThreadsAtOnceGetTheirOwnNames) {
  ReverseLookupCache cache([](const std::string& address) { return "host-" + address; }, 1h, 8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the results are read after the joins, so no lock
  // is needed.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string address = "10.0." + std::to_string(t) + "." + std::to_string(i % 12);
        if (cache.Find(address) != "host-" + address) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace larkspire::http
