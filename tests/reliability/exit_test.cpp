// The real program's exit, once per engine build: signals end it in order
// whatever scripts ran before.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"
#include "support/test_support.h"

namespace larkspire::reliability {
namespace {

using larkspire::testing::AcceptsConnections;
using larkspire::testing::FreePort;
using larkspire::testing::HttpGet;
using larkspire::testing::InstallProgram;
using larkspire::testing::ProgramRun;
using larkspire::testing::TempDir;
using namespace std::chrono_literals;

class ProgramExit : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("site/index.html", "static");
    dir_.Write("site/hello.php", "<?php echo 'hello ', 6 * 7;");
    dir_.Write("site/sleep.php", "<?php set_time_limit(0); echo 'asleep'; flush(); sleep(3600);");
    dir_.Write("site/loop.php", "<?php set_time_limit(0); while (true) { }");
    // Hours inside one call of the engine's C code, which no interrupt
    // reaches.
    dir_.Write("site/stuck.php",
               "<?php set_time_limit(0); password_hash('x', PASSWORD_BCRYPT, ['cost' => 25]);");
    // A few tens of seconds inside one call of the engine's C code.
    dir_.Write("site/hash.php",
               "<?php set_time_limit(0); password_hash('x', PASSWORD_BCRYPT, ['cost' => 20]);");
    program_ = InstallProgram(dir_.Path());
  }

  // Starts the program on a free port, with the profile's `extra` lines,
  // and waits until it serves.
  std::unique_ptr<ProgramRun> Start(const std::string& extra = "") {
    port_ = FreePort();
    dir_.Write("larkspire.ini", "[default]\r\nporta=" + std::to_string(port_) +
                                    "\r\nroot=site\r\nlog=off\r\n" + extra);
    auto run = std::make_unique<ProgramRun>(program_, dir_.Path());
    EXPECT_NE(run->WaitForLine(10s), "") << run->Stderr();
    return run;
  }

  void RunScripts(int count) {
    for (int i = 0; i < count; ++i) {
      auto response = HttpGet(port_, "/hello.php");
      ASSERT_EQ(response.body, "hello 42") << response.raw;
    }
  }

  TempDir dir_;
  std::filesystem::path program_;
  std::uint16_t port_ = 0;
};

TEST_F(ProgramExit, SignalsEndItWithStatusZeroAfterAnyNumberOfScripts) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    for (int scripts : {0, 1, 2, 10}) {
      SCOPED_TRACE("signal " + std::to_string(signal_number) + " after " + std::to_string(scripts) +
                   " scripts");
      auto run = Start();
      RunScripts(scripts);
      run->Signal(signal_number);
      EXPECT_EQ(run->WaitExit(10s), std::optional<int>(0));
      EXPECT_EQ(run->Stderr(), "");
      EXPECT_FALSE(AcceptsConnections(port_));
    }
  }
}

// A script that never ends by itself does not hold the exit up.
TEST_F(ProgramExit, EndsWithinFiveSecondsWhileAScriptSleepsOrLoops) {
  for (const char* script : {"/sleep.php", "/loop.php"}) {
    SCOPED_TRACE(script);
    auto run = Start();
    larkspire::testing::ClientSocket client(port_);
    client.Send(std::string("GET ") + script + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::this_thread::sleep_for(500ms);  // the script runs by now
    const auto before = std::chrono::steady_clock::now();
    run->Signal(SIGTERM);
    EXPECT_EQ(run->WaitExit(10s), std::optional<int>(0));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_TRUE(client.WaitClosed(1s));
  }
}

// A script that cannot be stopped at all: the program still ends with 0 in
// time, without shutting the engine down under it, and says so.
TEST_F(ProgramExit, EndsWithStatusZeroWithinFiveSecondsWhenAScriptCannotBeStopped) {
  auto run = Start();
  larkspire::testing::ClientSocket client(port_);
  client.Send("GET /stuck.php HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::this_thread::sleep_for(500ms);
  const auto before = std::chrono::steady_clock::now();
  run->Signal(SIGTERM);
  EXPECT_EQ(run->WaitExit(10s), std::optional<int>(0));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  // In process the engine cannot be shut down under the script; in a
  // worker (Debian's engine) the worker is killed and the engine shut down.
  const char* zts = std::getenv("LARKSPIRE_EXPECT_ZTS");
  if (zts != nullptr && std::string(zts) == "1") {
    EXPECT_EQ(run->Stderr(),
              "larkspire: a PHP script did not stop; ending without shutting PHP down\n");
  } else {
    EXPECT_NE(run->Stderr().find(" ended by signal 9 (Killed) while running " +
                                 (dir_.Path() / "site" / "stuck.php").string()),
              std::string::npos)
        << run->Stderr();
  }
  EXPECT_TRUE(client.WaitClosed(1s));
  EXPECT_FALSE(AcceptsConnections(port_));
}

// The exit stops every listener (the program's, and the workers' on the
// same sockets) before it waits for anything: while a script sits in a
// long hash, a connection attempt soon after the signal is refused, every
// later one too, and the program still ends in time.
TEST_F(ProgramExit, RefusesNewConnectionsAtOnceWhileAScriptHashes) {
  auto run = Start();
  larkspire::testing::ClientSocket client(port_);
  client.Send("GET /hash.php HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::this_thread::sleep_for(500ms);  // the hash runs by now
  ASSERT_TRUE(AcceptsConnections(port_));
  const auto before = std::chrono::steady_clock::now();
  run->Signal(SIGTERM);
  while (AcceptsConnections(port_) && std::chrono::steady_clock::now() - before < 5s) {
  }
  const auto refused_after = std::chrono::steady_clock::now() - before;
  RecordProperty(
      "refused_after_us",
      std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(refused_after).count()));
  EXPECT_LT(refused_after, 100ms)
      << std::chrono::duration_cast<std::chrono::milliseconds>(refused_after).count() << " ms";
  for (int attempt = 0; attempt < 50; ++attempt) {
    EXPECT_FALSE(AcceptsConnections(port_)) << "attempt " << attempt;
  }
  EXPECT_EQ(run->WaitExit(10s), std::optional<int>(0));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(client.WaitClosed(1s));
}

// Every script running at once is stopped (in the workers of Debian's
// engine: SIGTERM, then SIGKILL after the bound).
TEST_F(ProgramExit, EndsWithinFiveSecondsWhileSeveralScriptsRun) {
  auto run = Start("workers=4\r\n");
  std::vector<std::unique_ptr<larkspire::testing::ClientSocket>> clients;
  for (const char* script : {"/sleep.php", "/loop.php", "/sleep.php", "/loop.php"}) {
    clients.push_back(std::make_unique<larkspire::testing::ClientSocket>(port_));
    clients.back()->Send(std::string("GET ") + script + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  }
  std::this_thread::sleep_for(500ms);  // the scripts run by now
  const auto before = std::chrono::steady_clock::now();
  run->Signal(SIGTERM);
  EXPECT_EQ(run->WaitExit(10s), std::optional<int>(0));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  for (auto& client : clients) EXPECT_TRUE(client->WaitClosed(1s));
}

// A background job starts with SIGINT ignored; scripts must not bring it back.
TEST_F(ProgramExit, SigintIgnoredAtStartStaysIgnored) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &previous);
  auto run = Start();
  ::sigaction(SIGINT, &previous, nullptr);
  for (int scripts : {0, 2}) {
    RunScripts(scripts);
    run->Signal(SIGINT);
    EXPECT_FALSE(run->WaitExit(1s)) << "ended by SIGINT after " << scripts << " scripts";
    EXPECT_EQ(HttpGet(port_, "/index.html").body, "static");
  }
  run->Signal(SIGTERM);
  EXPECT_EQ(run->WaitExit(10s), std::optional<int>(0));
  EXPECT_EQ(run->Stderr(), "");
}

}  // namespace
}  // namespace larkspire::reliability
