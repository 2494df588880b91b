// Scripts at the same time, and memory over many requests.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine_environment.h"
#include "php/engine.h"

namespace larkspire::php::testing {
namespace {

using larkspire::testing::RawResponse;

TEST(PhpLoad, TwoScriptsRunAtTheSameTime) {
  // Where one script runs at a time the two requests could not overlap, so there is nothing to
  // test.
  if (EngineRunner().ScriptsAtOnce() < 2) GTEST_SKIP() << "one script at a time";
  // Declared before the threads and destroyed after both joins, so the folder exists for as long
  // as either script may use it. Both requests get it, with me and other swapped.
  larkspire::testing::TempDir markers;
  const std::string dir = QueryEncode(markers.Str());
  RawResponse first, second;
  std::thread a([&] {
    first = Get(EngineSite().Port(), "/wait.php?dir=" + dir + "&me=a&other=b");
  });
  std::thread b([&] {
    second = Get(EngineSite().Port(), "/wait.php?dir=" + dir + "&me=b&other=a");
  });
  a.join();
  b.join();
  EXPECT_EQ(first.body, "met") << first.raw;
  EXPECT_EQ(second.body, "met") << second.raw;
}

TEST(PhpLoad, ManyClientsEachGetTheirOwnAnswer) {
  constexpr int kClients = 32;
  // Sized before the threads start: each client writes only its own element, so no lock is needed
  // and nothing is moved meanwhile.
  std::vector<RawResponse> responses(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([i, &responses] {
      responses[i] = Get(EngineSite().Port(), "/ident.php?n=" + std::to_string(i));
    });
  }
  for (std::thread& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    const RawResponse& r = responses[i];
    ASSERT_EQ(r.status_code, 200) << r.raw;
    std::string expected;
    // A hundred repeats make a long answer, 900 bytes for "client 7;", in which a piece of another
    // client's output would show.
    for (int k = 0; k < 100; ++k) expected += "client " + std::to_string(i) + ";";
    EXPECT_EQ(r.body, expected);
    EXPECT_EQ(r.Header("X-Client"), std::to_string(i));
    const std::vector<std::string> cookies = HeaderValues(r, "Set-Cookie");
    ASSERT_FALSE(cookies.empty());
    // The semicolon or the full match ends the number; a bare prefix test would let client=12 pass
    // for client 1.
    EXPECT_TRUE(cookies[0].starts_with("client=" + std::to_string(i) + ";") ||
                cookies[0] == "client=" + std::to_string(i))
        << cookies[0];
  }
}

TEST(PhpLoad, MemoryDoesNotGrowWithRequests) {
  auto run = [](int count) {
    for (int i = 0; i < count; ++i) {
      RawResponse r = Get(EngineSite().Port(), "/ident.php?n=" + std::to_string(i));
      ASSERT_EQ(r.status_code, 200) << r.raw;
    }
  };
  // The first 500 requests let memory that is kept after first use build up before the baseline is
  // taken. A failed request ends only its own run, not the test.
  run(500);
  const std::size_t after_first = larkspire::testing::ResidentKib();
  // Spread over these 4500 requests, the allowed 2048 KiB come to about 0.46 KiB each.
  run(4500);
  const std::size_t after_all = larkspire::testing::ResidentKib();
  // Allocator noise is allowed (tens of KiB seen); half a KiB per request
  // is not.
  EXPECT_LT(after_all, after_first + 2048) << after_first << " KiB -> " << after_all << " KiB";
}

}  // namespace
}  // namespace larkspire::php::testing
