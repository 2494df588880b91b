// Profile switches through the tray menu while clients keep asking: every
// connection is answered whole from one of the two roots or closed, each
// switch completes, and nothing is left behind.

#include "shell/app.h"

#include <QAction>
#include <QApplication>
#include <QMenu>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "load_client.h"
#include "support/test_support.h"

namespace larkspire::reliability {
namespace {

using larkspire::testing::FreePort;
using namespace std::chrono_literals;

constexpr int kSwitches = 20;
constexpr int kClientThreads = 8;

TEST(ProfileSwitchUnderLoad, EveryConnectionIsAnsweredWholeOrClosedAndNothingLeaks) {
  larkspire::testing::TempDir dir;
  const std::string body_a(30000, 'a');
  const std::string body_b(30000, 'b');
  dir.Write("site_a/page.txt", body_a);
  dir.Write("site_b/page.txt", body_b);
  const std::uint16_t port_a = FreePort();
  const std::uint16_t port_b = FreePort();
  dir.Write("larkspire.ini", "[a]\nporta=" + std::to_string(port_a) + "\nroot=" + dir.Str() +
                                 "/site_a\n[b]\nporta=" + std::to_string(port_b) +
                                 "\nroot=" + dir.Str() + "/site_b\n");
  auto make_form = [&] {
    return std::make_unique<shell::App>(
        shell::AppEnvironment{(dir.Path() / "larkspire").string(), dir.Str(), true});
  };
  // A first application object that serves once, so that what starts once per process
  // (the platform plugin, a sanitizer's own thread) is there before counting.
  {
    auto warm_up = make_form();
    warm_up->Start();
    larkspire::testing::SendRaw(port_a, GetRequest("/page.txt"), false, 10s);
    warm_up->Quit();
  }
  const auto descriptors = larkspire::testing::OpenDescriptorCount();
  const auto threads = larkspire::testing::ThreadCount();

  auto app = make_form();
  app->Start();
  ASSERT_FALSE(app->RequestedExit());
  const auto items = app->ProfileMenu()->actions();
  ASSERT_EQ(items.size(), 2);

  std::atomic<bool> stop{false};
  std::atomic<int> whole{0}, closed{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClientThreads; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        const bool to_a = (i + t) % 2 == 0;
        larkspire::testing::RawResponse response;
        try {
          response = larkspire::testing::SendRaw(to_a ? port_a : port_b, GetRequest("/page.txt"),
                                                  false, 10s);
        } catch (const std::exception&) {
          // Refused: that port is not served at the moment.
        }
        // The new root is published just before the old listener stops, so
        // a request that lands in between is answered from the new root on
        // the old port: either root's page, whole, is right.
        if (response.raw.empty()) {
          ++closed;  // refused while that port was not served, or closed by a switch
          std::this_thread::sleep_for(1ms);
        } else if (Incomplete(response, 200, &body_a).empty() ||
                   Incomplete(response, 200, &body_b).empty()) {
          ++whole;
        } else if (response.parsed && response.status_code == 200 &&
                   (body_a.starts_with(response.body) || body_b.starts_with(response.body))) {
          ++closed;  // cut off by a switch, the right bytes so far
        } else {
          ++wrong;
          ADD_FAILURE() << response.raw.substr(0, 300);
        }
      }
    });
  }
  for (int s = 0; s < kSwitches; ++s) {
    std::this_thread::sleep_for(20ms);
    items[(s + 1) % 2]->trigger();  // returns once the listener runs again
    ASSERT_FALSE(app->RequestedExit()) << "switch " << s;
    EXPECT_EQ(app->HttpServer().BoundPorts(),
              std::vector<std::uint16_t>{(s + 1) % 2 ? port_b : port_a});
  }
  std::this_thread::sleep_for(50ms);
  stop = true;
  for (auto& client : clients) client.join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(whole.load(), 0);
  RecordProperty("answered_whole", whole.load());
  RecordProperty("closed", closed.load());
  app->Quit();
  app.reset();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (larkspire::testing::ThreadCount() > threads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(larkspire::testing::ThreadCount(), threads);
  EXPECT_EQ(larkspire::testing::OpenDescriptorCount(), descriptors);
}

// 32 clients while the profile changes back and forth, on one port for both
// profiles and on a port each: a connection the server has let through is
// answered whole, from either root (the old one for a request already
// read, the new one for those read later); a client that gets through to
// no server is refused at connect. None is closed empty.
TEST(ProfileSwitchUnderLoad, NoConnectionLetThroughIsClosedWithoutAnAnswer) {
  for (const bool one_port : {true, false}) {
    SCOPED_TRACE(one_port ? "one port" : "a port each");
    larkspire::testing::TempDir dir;
    const std::string body_a(3000, 'a');
    const std::string body_b(3000, 'b');
    dir.Write("site_a/page.txt", body_a);
    dir.Write("site_b/page.txt", body_b);
    const std::uint16_t port_a = FreePort();
    const std::uint16_t port_b = one_port ? port_a : FreePort();
    dir.Write("larkspire.ini", "[a]\nporta=" + std::to_string(port_a) + "\nroot=" + dir.Str() +
                                   "/site_a\nlog=off\n[b]\nporta=" + std::to_string(port_b) +
                                   "\nroot=" + dir.Str() + "/site_b\nlog=off\n");
    auto app = std::make_unique<shell::App>(
        shell::AppEnvironment{(dir.Path() / "larkspire").string(), dir.Str(), true});
    app->Start();
    ASSERT_FALSE(app->RequestedExit());
    const auto items = app->ProfileMenu()->actions();

    std::atomic<bool> stop{false};
    std::atomic<int> whole{0}, refused{0}, dropped{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 32; ++t) {
      clients.emplace_back([&, t] {
        for (int i = 0; !stop; ++i) {
          const std::uint16_t port = (i + t) % 2 == 0 ? port_a : port_b;
          std::unique_ptr<larkspire::testing::ClientSocket> client;
          try {
            client = std::make_unique<larkspire::testing::ClientSocket>(port);
          } catch (const std::exception&) {
            ++refused;
            std::this_thread::sleep_for(1ms);
            continue;
          }
          std::string raw;
          try {
            client->Send(GetRequest("/page.txt"));
            raw = client->ReadAll(10s);
          } catch (const std::exception&) {
            // Reset while sending: it counts as closed empty below.
          }
          auto response = larkspire::testing::ParseResponse(std::move(raw));
          if (Incomplete(response, 200, &body_a).empty() ||
              Incomplete(response, 200, &body_b).empty()) {
            ++whole;
          } else {
            ++dropped;
          }
        }
      });
    }
    for (int s = 0; s < 20; ++s) {
      std::this_thread::sleep_for(20ms);
      items[(s + 1) % 2]->trigger();
      ASSERT_FALSE(app->RequestedExit()) << "switch " << s;
    }
    std::this_thread::sleep_for(50ms);
    stop = true;
    for (auto& client : clients) client.join();
    EXPECT_EQ(dropped.load(), 0);
    EXPECT_GT(whole.load(), 0);
    RecordProperty(one_port ? "one_port_whole" : "two_ports_whole", whole.load());
    RecordProperty(one_port ? "one_port_refused" : "two_ports_refused", refused.load());
  }
}

}  // namespace
}  // namespace larkspire::reliability

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
