// Where a script runs in this process: on the thread-safe engine, on the
// thread that asked for it when its stack is an engine thread's (a
// connection thread sized for the engine), handed to an engine thread when
// it is smaller; on Debian's engine always on its one engine thread. A stop,
// a close with a deadline, the stack guard and the working folder hold
// either way. Each test runs in a process of its own, with the engine here
// (no worker processes).

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "http/connection.h"
#include "http/request.h"
#include "http/response.h"
#include "http/sized_thread.h"
#include "php/engine.h"
#include "php/gateway.h"
#include "php/script_job.h"
#include "php/stack_guard.h"
#include "php_site.h"
#include "platform/unique_fd.h"

namespace larkspire::php::testing {
namespace {

using namespace std::chrono_literals;

// The stack of a default thread, smaller than the engine's.
constexpr std::size_t kSmallStackBytes = std::size_t{8} << 20;

pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

struct Answer {
  int status = 0;
  std::string body;
  pid_t caller = 0;     // the thread that called Run
  std::string failure;  // what Run threw
};

class CallingThread : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway_.ini_path = (FixturesDir() / "php.ini").string();
    gateway_.Start();
    ASSERT_TRUE(gateway_.Active()) << gateway_.InactiveReason();
    ASSERT_FALSE(gateway_.InWorkers());
  }
  void TearDown() override {
    gateway_.CloseScripts(std::chrono::steady_clock::now() + 10s);
    gateway_.Stop();
  }

  static bool ThreadSafe() { return Engine::Process().ThreadSafe(); }

  // Runs `script` of the folder `root` (query `query`) through the gateway
  // on a thread of its own with `stack_bytes` of stack.
  Answer RunOnThread(std::size_t stack_bytes, const std::filesystem::path& root,
                     const std::string& script, const std::string& query = "") {
    Answer answer;
    const std::function<void()> body = [&] {
      answer.caller = ThreadId();
      int ends[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
      const platform::UniqueFd peer(ends[1]);
      http::Connection connection{platform::UniqueFd(ends[0]), "127.0.0.1", 40000, 80};
      http::Request request;
      request.method = "GET";
      request.path = "/" + script;
      request.query = query;
      request.uri = request.path + (query.empty() ? "" : "?" + query);
      request.protocol_version = "HTTP/1.1";
      request.host = "localhost";
      request.peer_address = "127.0.0.1";
      request.peer_port = 40000;
      http::Response response(kTestServerSoftware);
      ScriptJob job;
      job.call.file_path = (root / script).string();
      job.call.document_root = root.string();
      job.call.document = "/" + script;
      job.call.url.script_name = "/" + script;
      try {
        gateway_.RunHere(job, connection, request, response);
        answer.status = response.Status();
        answer.body = std::string(response.BodyInMemory());
      } catch (const std::exception& error) {
        answer.failure = error.what();
      }
    };
    try {
      http::SizedThread(stack_bytes, body).Join();
    } catch (const std::system_error&) {
      answer.failure = "no thread could be started";
    }
    return answer;
  }

  Gateway gateway_{kTestServerSoftware};
  larkspire::testing::TempDir dir_;
};

// The thread the script ran on, as the system names it to the script,
// against the thread that called Run: the same only on the thread-safe
// engine and a caller with the engine's stack.
TEST_F(CallingThread, AScriptRunsOnTheCallerOnlyWhenTheEngineAndTheStackAllow) {
  dir_.Write("thread.php", "<?php echo readlink('/proc/thread-self');");
  const std::string process = std::to_string(::getpid()) + "/task/";
  for (const std::size_t stack : {kEngineThreadStackBytes, kSmallStackBytes}) {
    SCOPED_TRACE(stack);
    for (int i = 0; i < 3; ++i) {
      const Answer answer = RunOnThread(stack, dir_.Path(), "thread.php");
      ASSERT_EQ(answer.failure, "");
      EXPECT_EQ(answer.status, 200);
      ASSERT_TRUE(answer.body.starts_with(process)) << answer.body;
      const std::string ran_on = answer.body.substr(process.size());
      const bool here = ThreadSafe() && stack >= kEngineThreadStackBytes;
      EXPECT_EQ(ran_on == std::to_string(answer.caller), here) << ran_on << " " << answer.caller;
    }
  }
}

// Many callers at once, each with the engine's stack: each gets its own
// script's answer, and on the thread-safe engine more run at once than
// there are engine threads.
TEST_F(CallingThread, CallersWithTheEnginesStackRunTheirScriptsSideBySide) {
  dir_.Write("meet.php",
             "<?php $dir = $_GET['dir']; touch(\"$dir/\" . $_GET['me']);\n"
             "$want = (int)$_GET['all']; $start = microtime(true);\n"
             "while (count(glob(\"$dir/m*\")) < $want && microtime(true) - $start < 10) {\n"
             "  usleep(5000); clearstatcache(); }\n"
             "echo $_GET['me'], ' ', count(glob(\"$dir/m*\"));");
  const std::size_t callers = ThreadSafe() ? Engine::Process().ThreadCount() + 2 : 1;
  const std::filesystem::path meeting = dir_.Mkdir("meeting");
  std::vector<Answer> answers(callers);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      answers[i] = RunOnThread(kEngineThreadStackBytes, dir_.Path(), "meet.php",
                               "dir=" + QueryEncode(meeting.string()) + "&me=m" +
                                   std::to_string(i) + "&all=" + std::to_string(callers));
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < callers; ++i) {
    EXPECT_EQ(answers[i].failure, "");
    EXPECT_EQ(answers[i].body, "m" + std::to_string(i) + " " + std::to_string(callers));
  }
}

// A recursion through the engine's re-entry stops at the guard's limit,
// measured on the thread that runs the script, and the caller runs on.
TEST_F(CallingThread, TheStackGuardHoldsOnTheCallersThread) {
  const std::string message = "Error: Maximum call stack size of " +
                              std::to_string(kGuardedStackBytes) +
                              " bytes reached. Infinite recursion?";
  for (const std::size_t stack : {kEngineThreadStackBytes, kSmallStackBytes}) {
    SCOPED_TRACE(stack);
    const Answer caught = RunOnThread(stack, SiteDir(), "recursion.php", "catch=1");
    EXPECT_EQ(caught.failure, "");
    EXPECT_EQ(caught.status, 200);
    EXPECT_EQ(caught.body, message);
    const Answer uncaught = RunOnThread(stack, SiteDir(), "recursion.php");
    EXPECT_EQ(uncaught.status, 500);
    EXPECT_EQ(RunOnThread(stack, SiteDir(), "echo.php").body, "hello from php");
  }
}

// A script's time limit counts on the thread that runs it: a busy loop
// under a limit of 1 s ends with the engine's error.
TEST_F(CallingThread, TheTimeLimitHoldsOnTheCallersThread) {
  for (const std::size_t stack : {kEngineThreadStackBytes, kSmallStackBytes}) {
    SCOPED_TRACE(stack);
    const auto started = std::chrono::steady_clock::now();
    const Answer spun = RunOnThread(stack, SiteDir(), "spin.php", "limit=1&seconds=30");
    EXPECT_EQ(spun.failure, "");
    EXPECT_EQ(spun.status, 500) << spun.body;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  }
}

// A script asleep for a minute, started on a caller with the engine's
// stack; `stop` ends it (StopScripts or CloseScripts) once it has started.
Answer SleeperStopped(const std::filesystem::path& dir,
                      const std::function<Answer(const std::string&)>& run,
                      const std::function<void()>& stop) {
  const std::filesystem::path marker = dir / "asleep";
  Answer answer;
  std::thread caller([&] { answer = run("marker=" + QueryEncode(marker.string())); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the script did not start";
  stop();
  caller.join();
  return answer;
}

TEST_F(CallingThread, StopScriptsEndsAScriptOnTheCallersThreadAndLaterOnesRun) {
  dir_.Write("sleep.php",
             "<?php set_time_limit(0); touch($_GET['marker']); sleep(60); echo 'slept';");
  const auto started = std::chrono::steady_clock::now();
  const Answer stopped = SleeperStopped(
      dir_.Path(),
      [&](const std::string& query) {
        return RunOnThread(kEngineThreadStackBytes, dir_.Path(), "sleep.php", query);
      },
      [&] { gateway_.StopScripts(); });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(stopped.failure, "");
  EXPECT_EQ(stopped.status, 500) << stopped.body;
  EXPECT_EQ(RunOnThread(kEngineThreadStackBytes, SiteDir(), "echo.php").body, "hello from php");
}

TEST_F(CallingThread, CloseScriptsEndsAScriptOnTheCallersThreadAndRefusesNewOnes) {
  dir_.Write("sleep.php",
             "<?php set_time_limit(0); touch($_GET['marker']); sleep(60); echo 'slept';");
  bool closed = false;
  const auto started = std::chrono::steady_clock::now();
  const Answer stopped = SleeperStopped(
      dir_.Path(),
      [&](const std::string& query) {
        return RunOnThread(kEngineThreadStackBytes, dir_.Path(), "sleep.php", query);
      },
      [&] { closed = gateway_.CloseScripts(std::chrono::steady_clock::now() + 20s); });
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(stopped.status, 500) << stopped.body;
  for (const std::size_t stack : {kEngineThreadStackBytes, kSmallStackBytes}) {
    EXPECT_EQ(RunOnThread(stack, SiteDir(), "echo.php").failure, "PHP engine stopping");
  }
}

// A script that leaves the process's folder elsewhere, in its body or in a
// shutdown function: the next script starts in its own folder all the same,
// and the process is back in its own once the request has ended.
TEST_F(CallingThread, TheProcessKeepsItsWorkingFolder) {
  const std::filesystem::path other = dir_.Mkdir("other");
  dir_.Write("wander.php",
             "<?php chdir($_GET['to']);\n"
             "register_shutdown_function(function () { chdir($_GET['to']); });\n"
             "echo getcwd();");
  dir_.Write("where.php", "<?php echo getcwd();");
  const std::filesystem::path home = std::filesystem::current_path();
  for (const std::size_t stack : {kEngineThreadStackBytes, kSmallStackBytes}) {
    SCOPED_TRACE(stack);
    const Answer wandered =
        RunOnThread(stack, dir_.Path(), "wander.php", "to=" + QueryEncode(other.string()));
    EXPECT_EQ(wandered.body, other.string());
    EXPECT_EQ(std::filesystem::current_path(), home);
    EXPECT_EQ(RunOnThread(stack, dir_.Path(), "where.php").body, dir_.Str());
    EXPECT_EQ(std::filesystem::current_path(), home);
  }
}

}  // namespace
}  // namespace larkspire::php::testing
