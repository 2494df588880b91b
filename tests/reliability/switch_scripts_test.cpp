// Profile switches while scripts run, through the application's own
// switch path (the tray menu's items) and its signal path, once per engine
// (in process, and for Debian's engine in worker processes as well): the
// switch returns at once whatever the scripts do, and PHP serves the new
// profile; the scripts running at the switch finish and are answered
// within the grace, one still running after it is stopped and answered
// with an error that names the grace; SIGTERM during a switch still ends
// the event loop with 0 and the application within the exit's bound.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QMenu>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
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
// Forked by main while the process has one thread: each test that serves
// Debian's engine in worker processes takes one (with the thread-safe
// engine the zygote has ended, and the engine runs in process).
std::deque<std::unique_ptr<php::Zygote>> g_zygotes;

// Standard error goes to `file` while this lives (or until Restore).
class StandardErrorTo {
 public:
  explicit StandardErrorTo(const std::filesystem::path& file) : saved_(::dup(STDERR_FILENO)) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StandardErrorTo() { Restore(); }
  StandardErrorTo(const StandardErrorTo&) = delete;
  StandardErrorTo& operator=(const StandardErrorTo&) = delete;
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int saved_;
};

class SwitchWithScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("site_a/loop.php", "<?php set_time_limit(0); while (true) { }");
    dir_.Write("site_a/sleep.php", "<?php set_time_limit(0); sleep(3600); echo 'woke';");
    dir_.Write("site_b/hello.php", "<?php echo 'b ', 6 * 7;");
    for (const char* site : {"a", "b"}) {
      dir_.Write(std::string("site_") + site + "/three.php",
                 std::string("<?php sleep(3); echo 'done ") + site + "';");
    }
    port_a_ = FreePort();
    port_b_ = FreePort();
  }

  // Starts the application on profile a; at a switch running scripts may
  // go on for `grace`. `in_workers`: Debian's engine runs in worker
  // processes (a zygote of main's).
  void StartApp(std::chrono::seconds grace, bool in_workers, bool one_port = false) {
    if (one_port) port_b_ = port_a_;
    // PHP's errors alike on both engines: logged (to standard error), not shown.
    dir_.Write("larkspire.ini", "[a]\nporta=" + std::to_string(port_a_) + "\nroot=" + dir_.Str() +
                                    "/site_a\nlog=off\nphp.display_errors=0\nphp.log_errors=1\n"
                                    "[b]\nporta=" +
                                    std::to_string(port_b_) + "\nroot=" + dir_.Str() +
                                    "/site_b\nlog=off\n");
    shell::AppEnvironment environment{(dir_.Path() / "larkspire").string(), dir_.Str(), true};
    environment.switch_grace = grace;
    if (in_workers) {
      ASSERT_FALSE(g_zygotes.empty());
      environment.zygote = std::move(g_zygotes.front());
      g_zygotes.pop_front();
    }
    app_ = std::make_unique<shell::App>(std::move(environment));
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

  QAction* ProfileA() const { return app_->ProfileMenu()->actions().at(0); }
  QAction* ProfileB() const { return app_->ProfileMenu()->actions().at(1); }

  larkspire::testing::TempDir dir_;
  std::uint16_t port_a_ = 0;
  std::uint16_t port_b_ = 0;
  std::unique_ptr<shell::App> app_;
  std::vector<std::unique_ptr<ClientSocket>> clients_;
};

// Scripts that never end by themselves: the new profile serves at once,
// they run on through the grace, then are stopped, and their requests are
// answered with the error that names the grace rather than closed empty.
TEST_F(SwitchWithScripts, ReturnsAtOnceAndStopsWhatStillRunsAfterTheGrace) {
  for (const bool in_workers : {false, true}) {
    SCOPED_TRACE(in_workers ? "in workers" : "in process");
    // PHP's log lines go to standard error (the workers' too: theirs is
    // the program's of the moment the site is served).
    const std::filesystem::path log_file = dir_.Path() / (in_workers ? "workers.log" : "here.log");
    StandardErrorTo log(log_file);
    StartApp(1s, in_workers);
    StartScripts();
    const auto before = std::chrono::steady_clock::now();
    ProfileB()->trigger();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_EQ(app_->HttpServer().BoundPorts(), std::vector<std::uint16_t>{port_b_});
    EXPECT_EQ(HttpGet(port_b_, "/hello.php").body, "b 42");
    EXPECT_FALSE(larkspire::testing::AcceptsConnections(port_a_));
    for (auto& client : clients_) {
      auto response = ParseResponse(client->ReadAll(10s));
      EXPECT_TRUE(response.parsed) << response.raw;
      EXPECT_EQ(response.status_code, 500) << response.raw;
      EXPECT_EQ(response.body.find("woke"), std::string::npos);
    }
    // Not stopped before the grace ended.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 1s);
    clients_.clear();
    app_.reset();
    log.Restore();
    // Each stop's line names the grace, not another time limit.
    const std::string logged = larkspire::testing::ReadFile(log_file);
    for (const char* script : {"loop.php", "sleep.php"}) {
      EXPECT_NE(logged.find("Grace of 1 second after the profile switch exceeded in " + dir_.Str() +
                            "/site_a/" + script),
                std::string::npos)
          << logged;
    }
    EXPECT_EQ(logged.find("Maximum execution time"), std::string::npos) << logged;
    port_a_ = FreePort();
    port_b_ = FreePort();
  }
}

// Ten switches while clients keep asking for a script of three seconds:
// every script running at a switch finishes and is answered 200 by the
// profile that took it, none is answered 500, and the clients reach both
// profiles (one port for both).
TEST_F(SwitchWithScripts, TenSwitchesUnderLoadAnswerEveryRunningScript) {
  StartApp(shell::AppEnvironment{}.switch_grace, true, true);
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::map<std::string, int> answers;  // status line and body, or what failed
  std::vector<std::thread> clients;
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&] {
      while (!done) {
        std::string outcome;
        try {
          ClientSocket client(port_a_);
          client.Send("GET /three.php HTTP/1.1\r\nHost: a\r\n\r\n");
          auto response = ParseResponse(client.ReadAll(20s));
          outcome = std::to_string(response.status_code) + " " + response.body;
        } catch (const std::exception& error) {
          outcome = std::string("failed: ") + error.what();
        }
        std::lock_guard<std::mutex> lock(mutex);
        ++answers[outcome];
      }
    });
  }
  std::this_thread::sleep_for(1s);  // every client's script runs by now
  for (int i = 0; i < 10; ++i) {
    (i % 2 == 0 ? ProfileB() : ProfileA())->trigger();
    std::this_thread::sleep_for(700ms);
  }
  done = true;
  for (auto& client : clients) client.join();
  int total = 0;
  std::string seen;
  for (const auto& [outcome, count] : answers) {
    total += count;
    seen += outcome + " x" + std::to_string(count) + "\n";
  }
  EXPECT_EQ(answers["200 done a"] + answers["200 done b"], total) << seen;
  EXPECT_GT(answers["200 done a"], 0) << seen;
  EXPECT_GT(answers["200 done b"], 0) << seen;
  EXPECT_GE(total, 12) << seen;
}

// With the switch's whole grace before them: the exit keeps its own short
// bound.
TEST_F(SwitchWithScripts, ASignalDuringTheSwitchEndsTheProgramInTime) {
  StartApp(shell::AppEnvironment{}.switch_grace, false);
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
  for (int i = 0; i < 2; ++i) {
    larkspire::reliability::g_zygotes.push_back(larkspire::php::Zygote::Fork());
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
