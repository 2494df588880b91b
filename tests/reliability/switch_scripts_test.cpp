// Profile switches while scripts loop or sleep, through the application's
// own switch path (the tray menu's items) and its signal path, once per
// engine: the switch returns at once whatever the scripts do, their
// requests are answered, PHP serves the new profile, and SIGTERM during a
// switch still ends the event loop with 0 and the application in time.

#include <signal.h>

#include <QAction>
#include <QApplication>
#include <QMenu>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "shell/app.h"
#include "shell/quit_on_signals.h"
#include "support/test_support.h"

namespace larkspire::reliability {
namespace {

using larkspire::testing::ClientSocket;
using larkspire::testing::FreePort;
using larkspire::testing::HttpGet;
using larkspire::testing::ParseResponse;
using namespace std::chrono_literals;

// Set by main before any thread starts.
sigset_t g_quit_signals;

class SwitchWithScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("site_a/loop.php", "<?php set_time_limit(0); while (true) { }");
    dir_.Write("site_a/sleep.php", "<?php set_time_limit(0); sleep(3600); echo 'woke';");
    dir_.Write("site_b/hello.php", "<?php echo 'b ', 6 * 7;");
    port_a_ = FreePort();
    port_b_ = FreePort();
    dir_.Write("larkspire.ini", "[a]\nporta=" + std::to_string(port_a_) + "\nroot=" + dir_.Str() +
                                    "/site_a\nlog=off\n[b]\nporta=" + std::to_string(port_b_) +
                                    "\nroot=" + dir_.Str() + "/site_b\nlog=off\n");
    app_ = std::make_unique<shell::App>(
        shell::AppEnvironment{(dir_.Path() / "larkspire").string(), dir_.Str(), true});
    app_->Start();
    ASSERT_FALSE(app_->RequestedExit());
  }

  // Two scripts of profile a that never end by themselves: on the engine
  // with one thread, one runs and one waits.
  void StartScripts() {
    for (const char* script : {"/loop.php", "/sleep.php"}) {
      clients_.push_back(std::make_unique<ClientSocket>(port_a_));
      clients_.back()->Send(std::string("GET ") + script + " HTTP/1.1\r\nHost: a\r\n\r\n");
    }
    std::this_thread::sleep_for(300ms);  // running (or queued) by now
  }

  QAction* ProfileB() const { return app_->ProfileMenu()->actions().at(1); }

  larkspire::testing::TempDir dir_;
  std::uint16_t port_a_ = 0;
  std::uint16_t port_b_ = 0;
  std::unique_ptr<shell::App> app_;
  std::vector<std::unique_ptr<ClientSocket>> clients_;
};

TEST_F(SwitchWithScripts, ReturnsAtOnceAnswersTheirRequestsAndServesTheNewProfile) {
  StartScripts();
  const auto before = std::chrono::steady_clock::now();
  ProfileB()->trigger();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(app_->HttpServer().BoundPorts(), std::vector<std::uint16_t>{port_b_});
  // Asked to stop, the scripts ended with the engine's time-out error, and
  // their requests were answered rather than closed empty.
  for (auto& client : clients_) {
    auto response = ParseResponse(client->ReadAll(10s));
    EXPECT_TRUE(response.parsed) << response.raw;
    EXPECT_EQ(response.body.find("woke"), std::string::npos);
  }
  EXPECT_EQ(HttpGet(port_b_, "/hello.php").body, "b 42");
  EXPECT_FALSE(larkspire::testing::AcceptsConnections(port_a_));
}

TEST_F(SwitchWithScripts, ASignalDuringTheSwitchEndsTheProgramInTime) {
  shell::QuitOnSignals quit_on_signals(g_quit_signals, [this] { app_->Quit(); });
  StartScripts();
  const auto before = std::chrono::steady_clock::now();
  // Pending while the switch runs on the thread that reads it.
  ::kill(::getpid(), SIGTERM);
  ProfileB()->trigger();
  EXPECT_EQ(QApplication::exec(), 0);
  app_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_FALSE(larkspire::testing::AcceptsConnections(port_b_));
  for (auto& client : clients_) EXPECT_TRUE(client->WaitClosed(1s));
}

}  // namespace
}  // namespace larkspire::reliability

int main(int argc, char** argv) {
  // As the program does, before any thread starts.
  larkspire::reliability::g_quit_signals = larkspire::shell::BlockQuitSignals();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
