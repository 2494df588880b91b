// Scripts side by side, and the worker processes Debian's engine runs in:
// a crash costs one request, one worker serialises, recycling bounds what
// a leaky script holds.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine_environment.h"
#include "handler/error_pages.h"
#include "php/worker_pool.h"
#include "support/test_support.h"

namespace larkspire::php::testing {
namespace {

using larkspire::testing::RawResponse;
using larkspire::testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

RawResponse GetPatiently(const std::string& target) {
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  return larkspire::testing::SendRaw(EngineSite().Port(), request, false, 60s);
}

// Memory a process holds of its own (RssAnon), in KiB; 0 once it has gone.
std::size_t OwnResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("RssAnon:")) return std::stoul(line.substr(8));
  }
  return 0;
}

// The process has not been reaped yet (its last thread may still run, and
// hold its descriptors, while its first is a zombie).
bool NotReaped(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Whether the worker `pid` waits for its next connection (its serving
// thread sits in epoll_wait): a worker that has sent an answer still ends
// its request (the engine's shutdown) before it waits again.
bool WaitsForWork(pid_t pid) {
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream wchan(task.path() / "wchan");
    std::string where;
    std::getline(wchan, where);
    if (where.find("epoll_wait") != std::string::npos) return true;
  }
  return false;
}

// The scripts of `targets`, each from a client of its own, all at once;
// the answers and how long they took together.
std::vector<RawResponse> AllAtOnce(const std::vector<std::string>& targets, Clock::duration* took) {
  std::vector<RawResponse> answers(targets.size());
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    clients.emplace_back([&, i] { answers[i] = GetPatiently(targets[i]); });
  }
  for (std::thread& client : clients) client.join();
  *took = Clock::now() - start;
  return answers;
}

// Only where scripts run in workers; puts the shared gateway's workers and
// limits back after each test.
class PhpWorkers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EngineRunner().InWorkers()) GTEST_SKIP() << "this engine runs its scripts in process";
  }
  void TearDown() override {
    EngineRunner().SetWorkerCount(kTestWorkers);
    EngineRunner().SetWorkerLimits(WorkerLimits{});
  }
};

TEST(PhpSideBySide, AScriptThatFetchesItsOwnSiteIsAnswered) {
  const auto start = Clock::now();
  RawResponse r = GetPatiently("/self_call.php");
  EXPECT_EQ(r.status_code, 200) << r.raw;
  EXPECT_EQ(r.body, "fetched: hello from php");
  // The fetch's own time-out is 5 s; one that waits for itself takes that.
  EXPECT_LT(Clock::now() - start, 4s);
}

TEST(PhpSideBySide, SlowScriptsRunAtTheSameTime) {
  const std::size_t count = std::min<std::size_t>(EngineRunner().ScriptsAtOnce(), 4);
  ASSERT_GE(count, 2u);
  Clock::duration took{};
  const auto answers =
      AllAtOnce(std::vector<std::string>(count, "/nap.php?limit=30&ms=2000"), &took);
  for (const RawResponse& r : answers) EXPECT_EQ(r.body, "slept") << r.raw;
  // One after another they would take count times 2 s.
  EXPECT_LT(took, 3s);
}

TEST_F(PhpWorkers, AKilledWorkerCostsOnlyItsRequest) {
  TempDir dir;
  const std::string pid_file = dir.Str() + "/pid";
  StderrCapture capture;
  RawResponse killed;
  std::thread client(
      [&] { killed = GetPatiently("/hold.php?s=30&file=" + QueryEncode(pid_file)); });
  const bool started = larkspire::testing::Eventually(
      [&] { return std::filesystem::exists(pid_file) && std::filesystem::file_size(pid_file) > 0; },
      10s);
  const pid_t worker = started ? std::stoi(larkspire::testing::ReadFile(pid_file)) : 0;
  if (started) ::kill(worker, SIGKILL);
  client.join();
  ASSERT_TRUE(started);
  const std::string written = capture.Restore();

  EXPECT_EQ(killed.status_code, 502) << killed.raw;
  EXPECT_EQ(killed.body, handler::kBadGatewayPage);
  EXPECT_NE(written.find("larkspire: PHP worker " + std::to_string(worker) +
                         " ended by signal 9 (Killed) while running " +
                         EngineSite().DocumentRoot() + "/hold.php"),
            std::string::npos)
      << written;
  RawResponse next = GetPatiently("/hold.php");
  EXPECT_EQ(next.status_code, 200) << next.raw;
  EXPECT_NE(next.body, std::to_string(worker));
  // A new worker takes the lost one's place.
  EXPECT_TRUE(larkspire::testing::Eventually(
      [&] {
        const std::vector<pid_t> pids = EngineRunner().WorkerPids();
        return pids.size() == kTestWorkers &&
               std::find(pids.begin(), pids.end(), worker) == pids.end();
      },
      10s));
}

// What a profile switch does to running scripts: a script the engine can
// stop ends with its time-out error at once; one inside a long C call
// (bcrypt) is killed after the bound and its request answered 502.
TEST_F(PhpWorkers, InterruptedScriptsEndWithinTheBound) {
  RawResponse stoppable, stuck;
  Clock::duration stoppable_took{}, stuck_took{};
  Clock::time_point interrupted;
  std::thread first([&] {
    stoppable = GetPatiently("/spin.php?limit=0&seconds=60");
    stoppable_took = Clock::now() - interrupted;
  });
  std::thread second([&] {
    stuck = GetPatiently("/hash.php?cost=22");
    stuck_took = Clock::now() - interrupted;
  });
  std::this_thread::sleep_for(1s);  // both run by now
  interrupted = Clock::now();
  EngineRunner().StopScripts();
  first.join();
  second.join();
  EXPECT_EQ(stoppable.status_code, 500) << stoppable.raw;
  EXPECT_LT(stoppable_took, 3s);
  EXPECT_EQ(stuck.status_code, 502) << stuck.raw;
  EXPECT_GE(stuck_took, kScriptStopBound - 500ms);
  EXPECT_LT(stuck_took, kScriptStopBound + 4s);
  EXPECT_EQ(GetPatiently("/echo.php").status_code, 200);
}

// A free worker that dies (the kernel's out-of-memory killer picks one)
// costs no request: the next script runs in another, and a new worker
// comes.
TEST_F(PhpWorkers, AFreeWorkerThatDiesCostsNoRequest) {
  ASSERT_EQ(GetPatiently("/hold.php").status_code, 200);
  ASSERT_TRUE(larkspire::testing::Eventually(
      [] { return EngineRunner().WorkerPids().size() == kTestWorkers; }, 10s));
  const std::vector<pid_t> before = EngineRunner().WorkerPids();
  ASSERT_TRUE(larkspire::testing::Eventually(
      [&] { return std::all_of(before.begin(), before.end(), WaitsForWork); }, 10s));
  StderrCapture capture;
  for (pid_t pid : before) ::kill(pid, SIGKILL);
  // Gone (reaped by the zygote) before the request comes: one killed just
  // as a job reached it would cost that job.
  ASSERT_TRUE(larkspire::testing::Eventually(
      [&] { return std::none_of(before.begin(), before.end(), NotReaped); }, 10s));
  RawResponse r = GetPatiently("/hold.php");
  EXPECT_EQ(r.status_code, 200) << r.raw;
  EXPECT_TRUE(larkspire::testing::Eventually(
      [&] {
        const std::vector<pid_t> pids = EngineRunner().WorkerPids();
        return pids.size() == kTestWorkers &&
               std::none_of(pids.begin(), pids.end(), [&](pid_t pid) {
                 return std::find(before.begin(), before.end(), pid) != before.end();
               });
      },
      10s));
  const std::string written = capture.Restore();
  EXPECT_NE(written.find(" ended by signal 9 (Killed) between requests"), std::string::npos)
      << written;
  EXPECT_EQ(written.find("while running"), std::string::npos) << written;
}

// How a script's large answer reaches clients that leave or read slowly,
// on either engine (with workers, in one worker).
class PhpLargeAnswers : public ::testing::Test {
 protected:
  void TearDown() override { EngineRunner().SetWorkerCount(kTestWorkers); }
};

// A client that resets while a large answer goes out ends only that
// answer: the write fails with EPIPE/ECONNRESET, no worker dies of SIGPIPE.
TEST_F(PhpLargeAnswers, AClientThatResetsMidAnswerCostsNoWorker) {
  ASSERT_EQ(GetPatiently("/hold.php").status_code, 200);
  if (EngineRunner().InWorkers()) {
    ASSERT_TRUE(larkspire::testing::Eventually(
        [] { return EngineRunner().WorkerPids().size() == kTestWorkers; }, 10s));
  }
  const std::vector<pid_t> before = EngineRunner().WorkerPids();
  StderrCapture capture;
  for (int i = 0; i < 5; ++i) {
    larkspire::testing::ClientSocket client(EngineSite().Port());
    // Far more than the socket buffers hold: the worker is writing when the
    // reset comes.
    client.Send("GET /mebibytes.php?n=2 HTTP/1.1\r\nHost: localhost\r\n\r\n");
    char first[4096];
    ASSERT_GT(::recv(client.Fd(), first, sizeof first, 0), 0);
    const linger reset{1, 0};
    ::setsockopt(client.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  // Each reset reaches its worker, which goes on serving.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(GetPatiently("/echo.php").status_code, 200);
  std::vector<pid_t> after = EngineRunner().WorkerPids();
  std::sort(after.begin(), after.end());
  std::vector<pid_t> sorted_before = before;
  std::sort(sorted_before.begin(), sorted_before.end());
  EXPECT_EQ(after, sorted_before);
  const std::string written = capture.Restore();
  EXPECT_EQ(written.find("ended by"), std::string::npos) << written;
}

// A client that takes a large answer slowly holds no worker: the rest of
// its answer goes to the program's event loop, and the one worker serves
// the next script at once.
TEST_F(PhpLargeAnswers, ASlowReaderOfALargeAnswerHoldsNoWorker) {
  EngineRunner().SetWorkerCount(1);
  if (EngineRunner().InWorkers()) {
    ASSERT_TRUE(larkspire::testing::Eventually(
        [] { return EngineRunner().WorkerPids().size() == 1; }, 10s));
  }
  larkspire::testing::ClientSocket slow(EngineSite().Port());
  // A small receive buffer, read a byte at a time: the answer stays mostly
  // unsent for minutes.
  const int small = 4096;
  ::setsockopt(slow.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  slow.Send("GET /mebibytes.php?n=4 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  char byte = 0;
  ASSERT_EQ(::recv(slow.Fd(), &byte, 1, 0), 1);
  const auto start = Clock::now();
  const RawResponse next = GetPatiently("/echo.php");
  EXPECT_EQ(next.status_code, 200) << next.raw;
  EXPECT_LT(Clock::now() - start, 5s);
  // The slow answer is still being written, whole: a few more bytes come.
  ASSERT_EQ(::recv(slow.Fd(), &byte, 1, 0), 1);
}

TEST_F(PhpWorkers, OneWorkerRunsOneScriptAtATime) {
  EngineRunner().SetWorkerCount(1);
  ASSERT_TRUE(
      larkspire::testing::Eventually([] { return EngineRunner().WorkerPids().size() == 1; }, 10s));
  Clock::duration took{};
  const auto answers = AllAtOnce({"/hold.php?s=1", "/hold.php?s=1"}, &took);
  EXPECT_EQ(answers[0].status_code, 200) << answers[0].raw;
  EXPECT_EQ(answers[0].body, answers[1].body);  // the same worker
  EXPECT_GE(took, 2s);
}

// With workerrequests=3 no worker serves more than three requests: each
// ends after its third, and new ones take over.
TEST_F(PhpWorkers, AWorkerIsReplacedAfterItsRequests) {
  EngineRunner().SetWorkerLimits(WorkerLimits{.max_requests = 3, .max_memory_bytes = 0});
  std::map<std::string, int> served;  // requests by the pid that answered them
  for (int i = 0; i < 9; ++i) {
    RawResponse r = GetPatiently("/hold.php");
    ASSERT_EQ(r.status_code, 200) << r.raw;
    ++served[r.body];
  }
  EXPECT_GE(served.size(), 3u);
  for (const auto& [pid, count] : served) EXPECT_LE(count, 3) << pid;
  // Those that served their three have ended.
  EXPECT_TRUE(larkspire::testing::Eventually(
      [&] {
        const std::vector<pid_t> pids = EngineRunner().WorkerPids();
        return std::none_of(served.begin(), served.end(), [&](const auto& entry) {
          return entry.second == 3 &&
                 std::find(pids.begin(), pids.end(), std::stoi(entry.first)) != pids.end();
        });
      },
      10s));
}

TEST_F(PhpWorkers, RecyclingBoundsTheMemoryOfALeakyScript) {
  const pid_t first = std::stoi(GetPatiently("/leak.php").body);
  const std::size_t start_kib = OwnResidentKib(first);
  ASSERT_GT(start_kib, 0u);
  // A thousand requests leak tens of MiB; a worker goes once it holds 16
  // MiB more than at the start.
  const std::size_t limit_kib = start_kib + 16 * 1024;
  EngineRunner().SetWorkerLimits(
      WorkerLimits{.max_requests = 0, .max_memory_bytes = limit_kib * 1024});
  std::vector<pid_t> served;
  for (int i = 0; i < 1000; ++i) {
    RawResponse r = Get(EngineSite().Port(), "/leak.php");
    ASSERT_EQ(r.status_code, 200) << r.raw;
    const pid_t pid = std::stoi(r.body);
    if (served.empty() || served.back() != pid) served.push_back(pid);
  }
  EXPECT_GE(served.size(), 2u) << "no worker was replaced";
  for (pid_t pid : EngineRunner().WorkerPids()) {
    // At most one request's leak beyond the limit.
    EXPECT_LT(OwnResidentKib(pid), limit_kib + 2048) << pid;
  }
}

}  // namespace
}  // namespace larkspire::php::testing
