// The real program, copied with its configuration into a temporary folder and
// run without a display.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "free_port.h"
#include "program_run.h"
#include "support/test_support.h"

namespace larkspire::testing {
namespace {

using namespace std::chrono_literals;

class ShellProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("site_a/index.html", "site a");
    dir_.write("site_b/index.html", "site b");
    program_ = install_program(dir_.path());
  }

  // Two profiles; relative roots resolve against the program's start folder.
  void WriteIni(std::uint16_t port_a, std::uint16_t port_b) const {
    dir_.write("larkspire.ini", "; demo\r\n[a]\r\nporta=" + std::to_string(port_a) +
                                    "\r\nroot=site_a/\r\n[b]\r\nporta=" + std::to_string(port_b) +
                                    "\r\nroot=site_b\r\n");
  }

  std::string ServingLine(std::uint16_t port) const {
    return "larkspire: serving " + dir_.str() + "/site_a on http://localhost:" +
           std::to_string(port) + "/\n";
  }

  TempDir dir_;
  std::filesystem::path program_;
};

TEST_F(ShellProgramTest, ServesTheFirstProfileAndEndsOnSigterm) {
  const auto port_a = free_port();
  const auto port_b = free_port();
  WriteIni(port_a, port_b);
  ProgramRun run(program_, dir_.path());
  ASSERT_EQ(run.WaitForLine(10s), ServingLine(port_a)) << run.Stderr();

  const auto response = http_get(port_a, "/");
  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(response.body, "site a");
  EXPECT_EQ(response.header("Server"), "Larkspire");
  EXPECT_FALSE(accepts_connections(port_b));

  run.Signal(SIGTERM);
  EXPECT_EQ(run.WaitExit(10s), 0);
  // Nothing but the one line is written.
  EXPECT_EQ(run.Stdout(), ServingLine(port_a));
  EXPECT_EQ(run.Stderr(), "");
  EXPECT_FALSE(accepts_connections(port_a));
}

TEST_F(ShellProgramTest, RunsPhpPagesThroughItsRunnerAndShutsTheEngineDownAtExit) {
  dir_.write("site_a/who.php",
             "<?php echo 'php ', PHP_MAJOR_VERSION, ' for ', $_SERVER['SERVER_ADMIN'];");
  const auto port_a = free_port();
  WriteIni(port_a, free_port());
  ProgramRun run(program_, dir_.path());
  ASSERT_EQ(run.WaitForLine(10s), ServingLine(port_a)) << run.Stderr();

  const auto response = http_get(port_a, "/who.php");
  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(response.body, "php 8 for admin@localhost");

  run.Signal(SIGTERM);
  EXPECT_EQ(run.WaitExit(10s), 0);
  EXPECT_EQ(run.Stderr(), "");
}

TEST_F(ShellProgramTest, ASecondCopyOnTheSamePortFailsAndTheFirstServesOn) {
  const auto port = free_port();
  WriteIni(port, free_port());
  ProgramRun first(program_, dir_.path());
  ASSERT_EQ(first.WaitForLine(10s), ServingLine(port)) << first.Stderr();

  TempDir other;
  other.write("larkspire.ini", "[default]\nporta=" + std::to_string(port) + "\n");
  ProgramRun second(install_program(other.path()), other.path());
  const auto status = second.WaitExit(10s);
  ASSERT_TRUE(status) << "the second copy still runs";
  EXPECT_NE(*status, 0);
  EXPECT_EQ(second.Stderr(),
            "larkspire: Could not bind socket. Address and port are already in use.\n");
  EXPECT_EQ(second.Stdout(), "");

  EXPECT_EQ(http_get(port, "/").body, "site a");
  EXPECT_FALSE(first.WaitExit(0ms));
}

// SIGTERM and SIGINT end the program in order, with status 0, while a
// request is still being received.
TEST_F(ShellProgramTest, EndsInOrderOnASignalWhileARequestIsOpen) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    const auto port = free_port();
    WriteIni(port, free_port());
    ProgramRun run(program_, dir_.path());
    ASSERT_EQ(run.WaitForLine(10s), ServingLine(port)) << run.Stderr();

    Connection slow(port);
    slow.send("GET / HTTP/1.1\r\nHost: localhost\r\n");
    // The connection is accepted before the signal arrives.
    std::this_thread::sleep_for(200ms);
    run.Signal(signal_number);
    EXPECT_EQ(run.WaitExit(10s), 0) << "signal " << signal_number;
    EXPECT_TRUE(slow.wait_closed(1s)) << "signal " << signal_number;
    EXPECT_EQ(run.Stderr(), "") << "signal " << signal_number;
  }
}

}  // namespace
}  // namespace larkspire::testing
