// The real program, once per engine build, against scripts that run the
// engine out of C stack or past its hard memory limit inside one C call
// (serialize, print_r, var_export, var_dump, comparisons of nested data):
// each costs its own request and the program serves on. The thread-safe
// engine ends the request with the engine's fatal error (500); Debian's
// engine loses the worker, which the program answers 502.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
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

using larkspire::testing::FreePort;
using larkspire::testing::InstallProgram;
using larkspire::testing::ProgramRun;
using larkspire::testing::RawResponse;
using larkspire::testing::TempDir;
using namespace std::chrono_literals;

bool ThreadSafeEngine() {
  const char* expect = std::getenv("LARKSPIRE_EXPECT_ZTS");
  return expect != nullptr && std::string(expect) == "1";
}

// Builds data `n` deep and hands it to one of the engine's recursive
// functions. With `begin`, its answer begins first. With `meet`, it waits (up to 20 s) until that many
// requests have reached the same point, so that they run at once, each on
// a thread of its own.
std::string DeepScript(const std::filesystem::path& meeting) {
  return R"(<?php
$n = (int)$_GET['n'];
if (isset($_GET['begin'])) {
    echo "begun\n";
    flush();
}
if (isset($_GET['meet'])) {
    $place = ')" + meeting.string() + R"(';
    touch($place . '/' . $_GET['round'] . '-' . uniqid('', true));
    $until = microtime(true) + 20;
    while (count(glob($place . '/' . $_GET['round'] . '-*')) < (int)$_GET['meet'] &&
           microtime(true) < $until) {
        usleep(10000);
    }
}
if (($_GET['kind'] ?? '') === 'object') {
    $a = new stdClass;
    for ($i = 0; $i < $n; $i++) { $o = new stdClass; $o->a = $a; $a = $o; }
} else {
    $a = [];
    for ($i = 0; $i < $n; $i++) $a = [$a];
}
switch ($_GET['f']) {
    case 'serialize': echo strlen(serialize($a)); break;
    case 'print_r': echo strlen(print_r($a, true)); break;
    case 'var_export': echo strlen(var_export($a, true)); break;
    case 'var_dump': ob_start(); var_dump($a); echo strlen(ob_get_clean()); break;
    case 'compare': $b = unserialize(serialize($a)); echo $a == $b ? 'equal' : 'different'; break;
}
)";
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

class DeepData : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("site/hello.php", "<?php echo 'hello ', 6 * 7;");
    dir_.Write("site/index.html", "static");
    std::filesystem::create_directories(dir_.Path() / "meeting");
    dir_.Write("site/deep.php", DeepScript(dir_.Path() / "meeting"));
    program_ = InstallProgram(dir_.Path());
    port_ = FreePort();
    // The engine's message goes to the log, and the status stays the
    // engine's own (500 for a fatal error with display_errors off).
    dir_.Write("larkspire.ini", "[default]\r\nporta=" + std::to_string(port_) +
                                    "\r\nlisten=127.0.0.1\r\nroot=site\r\nlog=off\r\nworkers=4\r\n"
                                    "php.display_errors=0\r\nphp.log_errors=1\r\n"
                                    "php.memory_limit=128M\r\n");
    run_ = std::make_unique<ProgramRun>(program_, dir_.Path());
    ASSERT_NE(run_->WaitForLine(10s), "") << run_->Stderr();
  }

  // A GET that may take long: building and walking the data takes seconds
  // on a slow machine, and a worker's replacement may be held back.
  RawResponse Get(const std::string& target) const {
    return larkspire::testing::SendRaw(
        port_, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
        false, 120s);
  }

  void ExpectServing() const {
    const RawResponse hello = Get("/hello.php");
    EXPECT_EQ(hello.status_code, 200) << hello.raw.substr(0, 300);
    EXPECT_EQ(hello.body, "hello 42");
    EXPECT_EQ(Get("/index.html").body, "static");
  }

  int ExpectedStatus() const { return ThreadSafeEngine() ? 500 : 502; }

  TempDir dir_;
  std::filesystem::path program_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ProgramRun> run_;
};

TEST_F(DeepData, EachCaseCostsOnlyItsOwnRequest) {
  struct Case {
    const char* target;
    const char* engine_error;  // what the thread-safe engine logs
  };
  const Case cases[] = {
      {"/deep.php?f=serialize&n=200000", "Maximum call stack size of"},
      {"/deep.php?f=serialize&kind=object&n=200000", "Maximum call stack size of"},
      {"/deep.php?f=compare&n=400000", "Maximum call stack size of"},
      {"/deep.php?f=print_r&n=200000", "Allowed memory size of"},
      {"/deep.php?f=var_export&n=200000", "Allowed memory size of"},
      {"/deep.php?f=var_dump&n=200000", "Allowed memory size of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const RawResponse deep = Get(c.target);
    EXPECT_EQ(deep.status_code, ExpectedStatus()) << deep.raw.substr(0, 300);
    ExpectServing();
    if (ThreadSafeEngine()) {
      EXPECT_NE(run_->Stderr().find(c.engine_error), std::string::npos) << run_->Stderr();
    }
  }
  // An answer already begun: on the thread-safe engine it ends whole after
  // what was sent (the message is the log's); a worker that dies leaves
  // the answer cut short.
  const RawResponse begun = Get("/deep.php?f=serialize&n=200000&begin=1");
  EXPECT_EQ(begun.status_code, 200) << begun.raw.substr(0, 300);
  if (ThreadSafeEngine()) {
    EXPECT_EQ(larkspire::testing::Dechunk(begun.body), std::optional<std::string>("begun\n"))
        << begun.raw.substr(0, 300);
  }
  ExpectServing();
  // Shallow data of the same kinds is answered as always.
  const RawResponse shallow = Get("/deep.php?f=compare&n=1000");
  EXPECT_EQ(shallow.status_code, 200) << shallow.raw.substr(0, 300);
  EXPECT_EQ(shallow.body, "equal");
  EXPECT_EQ(run_->WaitExit(0ms), std::nullopt) << run_->Stderr();
  const std::string written = run_->Stderr();
  if (ThreadSafeEngine()) {
    EXPECT_EQ(written.find("crash while running"), std::string::npos) << written;
  } else {
    // "PHP worker N ended by <signal or status> while running <script>".
    EXPECT_EQ(Count(written, "ended by "), std::size(cases) + 1) << written;
  }
}

// Several at once, round after round: each connection thread that runs one
// takes it, and takes the next one too once its guard has closed again.
TEST_F(DeepData, EveryEngineThreadTakesItsOverflowsAgain) {
  if (!ThreadSafeEngine()) {
    GTEST_SKIP() << "Debian's engine loses a worker per overflow (the test above); a dozen "
                    "in a row hold its forking back by design";
  }
  constexpr int kAtOnce = 4;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<RawResponse> answers(kAtOnce);
    std::vector<std::thread> clients;
    for (int i = 0; i < kAtOnce; ++i) {
      clients.emplace_back([&, i] {
        answers[i] = Get("/deep.php?f=serialize&n=200000&meet=" + std::to_string(kAtOnce) +
                         "&round=" + std::to_string(round));
      });
    }
    for (auto& client : clients) client.join();
    for (const RawResponse& answer : answers) {
      EXPECT_EQ(answer.status_code, 500) << answer.raw.substr(0, 300);
    }
    ExpectServing();
  }
  const std::string written = run_->Stderr();
  EXPECT_EQ(Count(written, "Maximum call stack size of"), std::size_t{3 * kAtOnce}) << written;
  EXPECT_EQ(written.find("crash while running"), std::string::npos) << written;
}

}  // namespace
}  // namespace larkspire::reliability
