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
using larkspire::testing::HttpGet;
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
    dir.Write("file.txt", std::string(20000, 'f'));
    for (int i = 0; i < 30; ++i) dir.Write("folder/entry" + std::to_string(i) + ".txt", "e");
  }
  TempDir dir;
};

// What a plain request answers, to compare the loaded ones with.
std::string BodyOf(std::uint16_t port, const std::string& target) {
  auto response = HttpGet(port, target);
  EXPECT_EQ(response.status_code, 200) << target;
  return response.body;
}

TEST(Load, AThousandClientsConnectedAtOnceAreEachAnsweredCompletely) {
  ASSERT_GE(RaiseDescriptorLimit(3 * kClientsAtOnce + 100), 2 * kClientsAtOnce + 100);
  Tree tree;
  Site site(tree.dir.Str());
  const std::vector<std::string> targets = {"/file.txt", "/folder/"};
  std::vector<std::string> bodies;
  for (const auto& target : targets) bodies.push_back(BodyOf(site.Port(), target));

  // Each client asks for each target once, one connection per request.
  for (std::size_t round = 0; round < targets.size(); ++round) {
    std::vector<Exchange> exchanges(kClientsAtOnce);
    for (std::size_t i = 0; i < kClientsAtOnce; ++i) {
      exchanges[i].request = GetRequest(targets[(i + round) % targets.size()]);
    }
    std::size_t connected = ExchangeAll(site.Port(), exchanges, 120s,
                                         [&] { return site.HttpServer().ConnectionCount(); });
    EXPECT_EQ(connected, kClientsAtOnce);
    std::size_t answered = 0;
    for (std::size_t i = 0; i < kClientsAtOnce; ++i) {
      const std::string& body = bodies[(i + round) % targets.size()];
      std::string wrong = Incomplete(exchanges[i].response, 200, &body);
      EXPECT_EQ(wrong, "") << "client " << i << " round " << round;
      if (wrong.empty()) ++answered;
    }
    EXPECT_EQ(answered, kClientsAtOnce);
  }
  EXPECT_TRUE(site.Idle());
}

TEST(Load, SilentClientsHoldingConnectionsDoNotKeepOthersWaiting) {
  RaiseDescriptorLimit(4 * kSilentClients + 100);
  Tree tree;
  Site site(tree.dir.Str());
  std::vector<std::optional<ClientSocket>> silent(kSilentClients);
  // A few handshakes ahead of the server at most: the listen queue is short.
  auto held = [&](std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (site.HttpServer().ConnectionCount() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return site.HttpServer().ConnectionCount() >= count;
  };
  for (std::size_t i = 0; i < kSilentClients; ++i) {
    if (i >= 8) held(i - 8);
    silent[i].emplace(site.Port());
  }
  ASSERT_TRUE(held(kSilentClients));

  std::vector<Exchange> others(100);
  for (std::size_t i = 0; i < others.size(); ++i) {
    others[i].request = GetRequest(i % 2 ? "/file.txt" : "/folder/");
  }
  ExchangeAll(site.Port(), others, 30s,
               [&] { return site.HttpServer().ConnectionCount() - kSilentClients; });
  for (std::size_t i = 0; i < others.size(); ++i) {
    EXPECT_EQ(Incomplete(others[i].response, 200), "") << i;
  }
  // The silent ones are still open (their idle limit is far off) ...
  for (auto& connection : silent) EXPECT_FALSE(connection->WaitClosed(0ms));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (site.HttpServer().ConnectionCount() > kSilentClients && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(site.HttpServer().ConnectionCount(), kSilentClients);
  // ... and their threads end once they go.
  silent.clear();
  EXPECT_TRUE(site.Idle());
}

TEST(Load, TenThousandSequentialConnectionsLeaveNothingBehind) {
  Tree tree;
  Site site(tree.dir.Str());
  const std::string file = BodyOf(site.Port(), "/file.txt");
  const std::string listing = BodyOf(site.Port(), "/folder/");
  auto one = [&](int i) {
    switch (i % 4) {
      case 0: return Incomplete(HttpGet(site.Port(), "/file.txt"), 200, &file);
      case 1: return Incomplete(HttpGet(site.Port(), "/folder/"), 200, &listing);
      case 2: return Incomplete(HttpGet(site.Port(), "/missing"), 404);
      default: {
        // Leaves before the answer.
        ClientSocket gone(site.Port());
        gone.Send("GET /file.txt HTTP/1.1\r\nHost: h\r\n\r\n");
        return std::string();
      }
    }
  };
  for (int i = 0; i < 400; ++i) one(i);  // warm up: arenas, caches, the MIME table
  EXPECT_EQ(Incomplete(HttpGet(site.Port(), "/file.txt"), 200, &file), "");
  ASSERT_TRUE(site.Idle());
  std::this_thread::sleep_for(50ms);
  const auto descriptors = larkspire::testing::OpenDescriptorCount();
  const auto threads = larkspire::testing::ThreadCount();
  const auto resident = larkspire::testing::ResidentKib();

  int wrong = 0;
  for (int i = 0; i < kSequentialConnections; ++i) {
    std::string problem = one(i);
    if (!problem.empty() && ++wrong <= 5) ADD_FAILURE() << "connection " << i << ": " << problem;
  }
  EXPECT_EQ(wrong, 0);
  // A last whole answer: connections are taken in order, so every client
  // that left early has reached the server by then.
  EXPECT_EQ(Incomplete(HttpGet(site.Port(), "/file.txt"), 200, &file), "");
  ASSERT_TRUE(site.Idle());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (larkspire::testing::ThreadCount() > threads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(larkspire::testing::ThreadCount(), threads);
  EXPECT_EQ(larkspire::testing::OpenDescriptorCount(), descriptors);
  if (!kUnderSanitizer) {
    EXPECT_LE(larkspire::testing::ResidentKib(), resident + kResidentMarginKib)
        << "resident memory before: " << resident << " KiB";
  }
}

}  // namespace
}  // namespace larkspire::reliability
