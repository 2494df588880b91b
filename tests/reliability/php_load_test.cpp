// PHP under load, once per engine build: a thousand clients at once asking
// for a file, a listing and a script, and 32 clients running a script for
// a while, each answer whole and its own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "load_client.h"
#include "php/gateway.h"
#include "php/zygote.h"
#include "sanitizer_build.h"
#include "site.h"
#include "support/php_site.h"
#include "support/test_support.h"

namespace larkspire::reliability {
namespace {

using larkspire::testing::RawResponse;
using namespace std::chrono_literals;

constexpr std::size_t kClientsAtOnce = 1000;
constexpr std::size_t kScriptClients = 32;
// How long the 32 clients keep asking.
constexpr auto kScriptLoadTime = 20s;

std::filesystem::path Fixtures() {
  return larkspire::testing::SourceDir() / "tests" / "reliability" / "fixtures";
}

// The engine, started once for the process (it cannot start twice), and
// the site that runs it: Debian's engine in worker processes, as the
// program runs it (the first test makes it, while the process has one
// thread).
class EngineUnderTest {
 public:
  EngineUnderTest() {
    runner_.UseZygote(php::Zygote::Fork());
    runner_.ini_path = (Fixtures() / "php.ini").string();
    runner_.Start();
    site_ = std::make_unique<larkspire::testing::PhpSite>((Fixtures() / "site").string(), &runner_);
  }
  ~EngineUnderTest() {
    site_->HttpServer().SetActive(false);  // connection threads end before the engine stops
    site_.reset();
  }
  php::Gateway& Runner() { return runner_; }
  Site& TestSite() { return *site_; }

 private:
  php::Gateway runner_{"Larkspire"};
  std::unique_ptr<larkspire::testing::PhpSite> site_;
};

EngineUnderTest& SharedEngine() {
  static EngineUnderTest instance;
  return instance;
}

std::string ScriptRequest(std::size_t id) {
  return "GET /load.php?id=" + std::to_string(id) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Client: " + std::to_string(id) +
         "\r\nConnection: close\r\n\r\n";
}

// The whole answer of load.php for client `id`, or what is wrong with it.
std::string NotItsOwn(const RawResponse& response, std::size_t id) {
  std::string line = "/load.php?id=" + std::to_string(id) + "|id=" + std::to_string(id) + "|" +
                     std::to_string(id) + "|127.0.0.1|GET";
  line.resize(99, '.');
  line += '\n';
  std::string body;
  for (int i = 0; i < 1024; ++i) body += line;
  if (std::string wrong = Incomplete(response, 200, &body); !wrong.empty()) return wrong;
  // A missing header compares unequal too, so it is reported like a wrong one.
  if (response.Header("X-Client") != std::to_string(id)) return "another X-Client";
  auto cookie = response.Header("Set-Cookie");
  if (!cookie || !cookie->starts_with("client=" + std::to_string(id))) return "another cookie";
  return {};
}

class PhpUnderLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running. The first call also builds the shared
    // engine and site, which later tests reuse.
    ASSERT_TRUE(SharedEngine().Runner().Active()) << "the PHP engine did not start";
  }
};

TEST_F(PhpUnderLoad, AThousandClientsAtOnceGetAFileAListingAndAScript) {
  ASSERT_GE(RaiseDescriptorLimit(3 * kClientsAtOnce + 100), 2 * kClientsAtOnce + 100);
  Site& site = SharedEngine().TestSite();
  const std::string file = larkspire::testing::HttpGet(site.Port(), "/file.txt").body;
  const std::string listing = larkspire::testing::HttpGet(site.Port(), "/folder/").body;
  ASSERT_FALSE(file.empty());
  ASSERT_NE(listing.find("entry1.txt"), std::string::npos);
  // Each client asks for each of the three once, one connection each.
  for (std::size_t round = 0; round < 3; ++round) {
    std::vector<Exchange> exchanges(kClientsAtOnce);
    for (std::size_t i = 0; i < kClientsAtOnce; ++i) {
      std::size_t kind = (i + round) % 3;
      exchanges[i].request = kind == 0   ? GetRequest("/file.txt")
                             : kind == 1 ? GetRequest("/folder/")
                                         : ScriptRequest(i);
    }
    std::size_t held = ExchangeAll(site.Port(), exchanges, 300s,
                                   [&] { return site.HttpServer().ConnectionCount(); });
    EXPECT_EQ(held, kClientsAtOnce);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < kClientsAtOnce; ++i) {
      std::size_t kind = (i + round) % 3;
      const RawResponse& response = exchanges[i].response;
      std::string problem = kind == 0   ? Incomplete(response, 200, &file)
                            : kind == 1 ? Incomplete(response, 200, &listing)
                                        : NotItsOwn(response, i);
      if (!problem.empty() && ++wrong <= 5) ADD_FAILURE() << "client " << i << ": " << problem;
    }
    EXPECT_EQ(wrong, 0u) << "round " << round;
  }
  EXPECT_TRUE(site.Idle());
}

TEST_F(PhpUnderLoad, ThirtyTwoClientsKeepGettingTheirOwnWholeAnswers) {
  Site& site = SharedEngine().TestSite();
  const auto until = std::chrono::steady_clock::now() + kScriptLoadTime;
  std::atomic<std::size_t> answered{0}, wrong{0};
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < kScriptClients; ++c) {
    // The client number is copied because the loop changes it; the rest is shared by reference and
    // outlives the threads, which are joined below.
    clients.emplace_back([&, c] {
      // The time is checked only between requests, so one already sent is still read to its end.
      for (std::size_t n = 0; std::chrono::steady_clock::now() < until; ++n) {
        // Gives each client its own range of ids: request 5 of client 3 is 3000005. Ranges stay
        // apart as long as a client makes fewer than a million requests.
        std::size_t id = c * 1000000 + n;
        auto response = larkspire::testing::SendRaw(site.Port(), ScriptRequest(id), false, 30s);
        if (std::string problem = NotItsOwn(response, id); !problem.empty()) {
          if (++wrong <= 5) ADD_FAILURE() << "client " << c << " request " << n << ": " << problem;
        } else {
          ++answered;
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(wrong.load(), 0u);
  // A total over all clients, so that a run with hardly any answers cannot pass merely because
  // nothing was wrong.
  EXPECT_GE(answered.load(), kScriptClients);
  RecordProperty("scripts_answered", static_cast<int>(answered.load()));
  EXPECT_TRUE(site.Idle());
}

}  // namespace
}  // namespace larkspire::reliability
