// The real program's PHP worker processes when they, or the process they
// are forked from, keep dying: forking slows down with one line saying so,
// and a lost parent turns PHP off with one line instead of failing every
// script.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"
#include "support/test_support.h"

namespace larkspire::reliability {
namespace {

using larkspire::testing::FreePort;
using larkspire::testing::HttpGet;
using larkspire::testing::InstallProgram;
using larkspire::testing::ProgramRun;
using larkspire::testing::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The parent of `pid` (field 4 of /proc/PID/stat); 0 once it has gone.
pid_t ParentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream rest(text.substr(end + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// The children of `pid` now.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  pid_t child = 0;
  while (list >> child) children.push_back(child);
  return children;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

class WorkerFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("site/index.html", "static");
    dir_.Write("site/pid.php", "<?php echo getmypid();");
    program_ = InstallProgram(dir_.Path());
    port_ = FreePort();
    dir_.Write("larkspire.ini", "[default]\r\nporta=" + std::to_string(port_) +
                                    "\r\nroot=site\r\nlog=off\r\nworkers=2\r\n");
    run_ = std::make_unique<ProgramRun>(program_, dir_.Path());
    const std::string line = run_->WaitForLine(10s);
    ASSERT_NE(line, "") << run_->Stderr();
    if (line.find("worker processes") == std::string::npos) {
      GTEST_SKIP() << "this engine runs its scripts in process: " << line;
    }
    const auto first = HttpGet(port_, "/pid.php");
    ASSERT_EQ(first.status_code, 200) << first.raw;
    zygote_ = ParentOf(std::stoi(first.body));
    ASSERT_GT(zygote_, 0);
  }

  TempDir dir_;
  std::filesystem::path program_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ProgramRun> run_;
  pid_t zygote_ = 0;
};

TEST_F(WorkerFaults, WorkersThatDieAtOnceAreForkedSlowlyWithOneLine) {
  // Every worker is killed as soon as it shows, for a few seconds: without
  // a pause between forks that is a fork loop.
  std::set<pid_t> killed;
  const auto until = Clock::now() + 4s;
  while (Clock::now() < until) {
    for (pid_t worker : ChildrenOf(zygote_)) {
      if (killed.insert(worker).second) ::kill(worker, SIGKILL);
    }
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_LE(killed.size(), 10u);
  const std::string written = run_->Stderr();
  EXPECT_EQ(Count(written, "PHP workers keep ending soon after they start"), 1u) << written;
  // Files are answered meanwhile, and workers come back once left alone.
  EXPECT_EQ(HttpGet(port_, "/index.html").body, "static");
  EXPECT_TRUE(larkspire::testing::Eventually(
      [&] { return HttpGet(port_, "/pid.php").status_code == 200; }, 40s));
}

TEST_F(WorkerFaults, AParentThatDiesTurnsPhpOffWithOneLine) {
  ::kill(zygote_, SIGKILL);
  EXPECT_TRUE(larkspire::testing::Eventually(
      [&] { return run_->Stderr().find("PHP is off") != std::string::npos; }, 10s));
  const auto script = HttpGet(port_, "/pid.php");
  EXPECT_EQ(script.status_code, 503) << script.raw;
  EXPECT_NE(script.body.find("ended by signal 9"), std::string::npos) << script.body;
  EXPECT_EQ(HttpGet(port_, "/index.html").body, "static");
  EXPECT_EQ(HttpGet(port_, "/pid.php").status_code, 503);
  const std::string written = run_->Stderr();
  EXPECT_EQ(Count(written, "larkspire: "), 1u) << written;
  EXPECT_NE(written.find("larkspire: the PHP workers' parent process ended by signal 9 (Killed); "
                         "PHP is off until larkspire is started again"),
            std::string::npos)
      << written;
}

}  // namespace
}  // namespace larkspire::reliability
