// The handler under load: a thousand clients at once, silent clients
// holding connections, and ten thousand connections one after another.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "load_client.h"
#include "sanitizer_build.h"
#include "site.h"
#include "support/test_support.h"

namespace larkspire::reliability {
namespace {

using larkspire::testing::ClientSocket;
using larkspire::testing::http_get;
using larkspire::testing::TempDir;
using namespace std::chrono_literals;

constexpr std::size_t kClientsAtOnce = 1000;
constexpr std::size_t kSilentClients = 200;
constexpr int kSequentialConnections = 10000;
// Resident memory may grow this much over the sequential connections
// (allocator arenas and caches settling).
constexpr std::size_t kResidentMarginKib = 8 * 1024;

// A root with a file and a folder without index document.
struct Tree {
  Tree() {
    dir.write("file.txt", std::string(20000, 'f'));
    for (int i = 0; i < 30; ++i) dir.write("folder/entry" + std::to_string(i) + ".txt", "e");
  }
  TempDir dir;
};

// What a plain request answers, to compare the loaded ones with.
std::string body_of(std::uint16_t port, const std::string& target) {
  auto response = http_get(port, target);
  EXPECT_EQ(response.status_code, 200) << target;
  return response.body;
}

TEST(Load, AThousandClientsConnectedAtOnceAreEachAnsweredCompletely) {
  ASSERT_GE(raise_descriptor_limit(3 * kClientsAtOnce + 100), 2 * kClientsAtOnce + 100);
  Tree tree;
  Site site(tree.dir.str());
  const std::vector<std::string> targets = {"/file.txt", "/folder/"};
  std::vector<std::string> bodies;
  for (const auto& target : targets) bodies.push_back(body_of(site.port(), target));

  // Each client asks for each target once, one connection per request.
  for (std::size_t round = 0; round < targets.size(); ++round) {
    std::vector<Exchange> exchanges(kClientsAtOnce);
    for (std::size_t i = 0; i < kClientsAtOnce; ++i) {
      exchanges[i].request = get_request(targets[(i + round) % targets.size()]);
    }
    std::size_t connected = exchange_all(site.port(), exchanges, 120s,
                                         [&] { return site.server().ConnectionCount(); });
    EXPECT_EQ(connected, kClientsAtOnce);
    std::size_t answered = 0;
    for (std::size_t i = 0; i < kClientsAtOnce; ++i) {
      const std::string& body = bodies[(i + round) % targets.size()];
      std::string wrong = incomplete(exchanges[i].response, 200, &body);
      EXPECT_EQ(wrong, "") << "client " << i << " round " << round;
      if (wrong.empty()) ++answered;
    }
    EXPECT_EQ(answered, kClientsAtOnce);
  }
  EXPECT_TRUE(site.idle());
}

TEST(Load, SilentClientsHoldingConnectionsDoNotKeepOthersWaiting) {
  raise_descriptor_limit(4 * kSilentClients + 100);
  Tree tree;
  Site site(tree.dir.str());
  std::vector<std::optional<ClientSocket>> silent(kSilentClients);
  // A few handshakes ahead of the server at most: the listen queue is short.
  auto held = [&](std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (site.server().ConnectionCount() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return site.server().ConnectionCount() >= count;
  };
  for (std::size_t i = 0; i < kSilentClients; ++i) {
    if (i >= 8) held(i - 8);
    silent[i].emplace(site.port());
  }
  ASSERT_TRUE(held(kSilentClients));

  std::vector<Exchange> others(100);
  for (std::size_t i = 0; i < others.size(); ++i) {
    others[i].request = get_request(i % 2 ? "/file.txt" : "/folder/");
  }
  exchange_all(site.port(), others, 30s,
               [&] { return site.server().ConnectionCount() - kSilentClients; });
  for (std::size_t i = 0; i < others.size(); ++i) {
    EXPECT_EQ(incomplete(others[i].response, 200), "") << i;
  }
  // The silent ones are still open (their idle limit is far off) ...
  for (auto& connection : silent) EXPECT_FALSE(connection->wait_closed(0ms));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (site.server().ConnectionCount() > kSilentClients && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(site.server().ConnectionCount(), kSilentClients);
  // ... and their threads end once they go.
  silent.clear();
  EXPECT_TRUE(site.idle());
}

TEST(Load, TenThousandSequentialConnectionsLeaveNothingBehind) {
  Tree tree;
  Site site(tree.dir.str());
  const std::string file = body_of(site.port(), "/file.txt");
  const std::string listing = body_of(site.port(), "/folder/");
  auto one = [&](int i) {
    switch (i % 4) {
      case 0: return incomplete(http_get(site.port(), "/file.txt"), 200, &file);
      case 1: return incomplete(http_get(site.port(), "/folder/"), 200, &listing);
      case 2: return incomplete(http_get(site.port(), "/missing"), 404);
      default: {
        // Leaves before the answer.
        ClientSocket gone(site.port());
        gone.send("GET /file.txt HTTP/1.1\r\n\r\n");
        return std::string();
      }
    }
  };
  for (int i = 0; i < 400; ++i) one(i);  // warm up: arenas, caches, the MIME table
  EXPECT_EQ(incomplete(http_get(site.port(), "/file.txt"), 200, &file), "");
  ASSERT_TRUE(site.idle());
  std::this_thread::sleep_for(50ms);
  const auto descriptors = larkspire::testing::open_descriptor_count();
  const auto threads = larkspire::testing::thread_count();
  const auto resident = larkspire::testing::resident_kib();

  int wrong = 0;
  for (int i = 0; i < kSequentialConnections; ++i) {
    std::string problem = one(i);
    if (!problem.empty() && ++wrong <= 5) ADD_FAILURE() << "connection " << i << ": " << problem;
  }
  EXPECT_EQ(wrong, 0);
  // A last whole answer: connections are taken in order, so every client
  // that left early has reached the server by then.
  EXPECT_EQ(incomplete(http_get(site.port(), "/file.txt"), 200, &file), "");
  ASSERT_TRUE(site.idle());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (larkspire::testing::thread_count() > threads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(larkspire::testing::thread_count(), threads);
  EXPECT_EQ(larkspire::testing::open_descriptor_count(), descriptors);
  if (!kUnderSanitizer) {
    EXPECT_LE(larkspire::testing::resident_kib(), resident + kResidentMarginKib)
        << "resident memory before: " << resident << " KiB";
  }
}

}  // namespace
}  // namespace larkspire::reliability
