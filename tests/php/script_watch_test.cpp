// The real program's opcode cache on a framework's layout (the root is
// public/, its code beside it in src/): an edit beside the root shows at
// the very next request, with the watch on the cached scripts and without
// it; where the watch is not made the start line says how edits are found.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "program_run.h"
#include "support/test_support.h"

namespace larkspire::testing {
namespace {

using namespace std::chrono_literals;

// A line of what the page says: "name=value".
std::string Field(const std::string& body, const std::string& name) {
  const auto at = body.find(name + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 1;
  return body.substr(start, body.find('\n', start) - start);
}

// A minute ago, in seconds since the epoch: older than two seconds, a
// script of that time is cached by opcache at once.
std::int64_t MinuteAgo() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             (std::chrono::system_clock::now() - 1min).time_since_epoch())
      .count();
}

// A framework's layout: the root app/public holds the front page `index`,
// which includes app/src/Greeting.php ("hello"), both a minute old; the
// configuration serves the root on a port of its own with two workers.
struct App {
  std::uint16_t port;
  std::filesystem::path greeting;  // the include
  std::int64_t written;            // the time both files were given
};
App WriteApp(const TempDir& dir, const std::string& index) {
  const std::int64_t old = MinuteAgo();
  SetModified(dir.Write("app/public/index.php", index), old);
  const auto greeting = dir.Write("app/src/Greeting.php", "<?php return 'hello';");
  SetModified(greeting, old);
  const std::uint16_t port = FreePort();
  dir.Write("larkspire.ini",
            "[default]\nporta=" + std::to_string(port) + "\nroot=app/public\nworkers=2\nlog=off\n");
  return {port, greeting, old};
}

class PhpScriptWatch : public ::testing::TestWithParam<bool> {};

TEST_P(PhpScriptWatch, AnEditBesideTheRootShowsAtTheNextRequest) {
  const bool watch_off = GetParam();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer refuses the RTLD_DEEPBIND the engine loads opcache with";
#endif
  TempDir dir;
  // Older than two seconds: opcache caches them at once.
  const auto [port, greeting, old] =
      WriteApp(dir,
               "<?php\n"
               "echo 'greeting=', require dirname(__DIR__) . '/src/Greeting.php', \"\\n\";\n"
               "echo 'cached=', function_exists('opcache_is_script_cached') &&\n"
               "  opcache_is_script_cached(dirname(__DIR__) . '/src/Greeting.php')"
               " ? 'yes' : 'no', \"\\n\";\n"
               "echo 'validate=', ini_get('opcache.validate_timestamps'), \"\\n\";\n");
  if (watch_off) ::setenv("LARKSPIRE_SCRIPT_WATCH", "off", 1);
  ProgramRun run(InstallProgram(dir.Path()), dir.Path());
  ::unsetenv("LARKSPIRE_SCRIPT_WATCH");
  const std::string start_line = run.WaitForLine(10s);
  ASSERT_NE(start_line, "") << run.Stderr();

  // Twice, so that the second answer comes from the cache where there is one.
  HttpGet(port, "/index.php");
  const std::string first = HttpGet(port, "/index.php").body;
  EXPECT_EQ(Field(first, "greeting"), "hello") << first;
  const bool cached = Field(first, "cached") == "yes";
  if (cached) {
    // Without the watch opcache checks each file's time; with it, none.
    EXPECT_EQ(Field(first, "validate"), watch_off ? "1" : "0");
    EXPECT_EQ(start_line.find(", edits found by checking each file at each request "
                              "(LARKSPIRE_SCRIPT_WATCH=off)") != std::string::npos,
              watch_off)
        << start_line;
  } else {
    // No opcode cache here (the thread-safe engine without its opcache.so):
    // nothing to say about it.
    EXPECT_EQ(start_line.find("checking each file"), std::string::npos) << start_line;
  }

  // With the watch, edited by a program that keeps the file's old time:
  // only the watch can tell. Without it, the edit gives the file a time of
  // its own, which opcache's check compares.
  long long when = old;
  for (const char* text : {"bonjour", "hallo"}) {
    dir.Write("app/src/Greeting.php", std::string("<?php return '") + text + "';");
    if (watch_off) ++when;
    SetModified(greeting, when);
    EXPECT_EQ(Field(HttpGet(port, "/index.php").body, "greeting"), text);
  }
  run.Signal(SIGTERM);
  EXPECT_EQ(run.WaitExit(10s), std::optional<int>(0));
}

// A folder the watch may not read (execute permission only: its scripts
// still load): from the failure on, opcache checks each file, so an edit
// still shows at the next request, and standard error says so once. Root
// reads everything, so as root the program runs as nobody.
TEST(PhpScriptWatchFailure, AFolderThatCannotBeWatchedFallsBackToCheckingEachFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer refuses the RTLD_DEEPBIND the engine loads opcache with";
#endif
  namespace fs = std::filesystem;
  std::vector<std::string> launcher;
  if (::geteuid() == 0) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "as root, and no setpriv to drop it";
    launcher = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  }
  TempDir dir;
  const auto [port, greeting, old] =
      WriteApp(dir,
               "<?php\n"
               "echo 'greeting=', require dirname(__DIR__) . '/src/Greeting.php', \"\\n\";\n"
               "echo 'loaded=', function_exists('opcache_get_status') ? 'yes' : 'no', \"\\n\";\n");
  // Everyone reaches the program, its configuration and the site; src/
  // may be entered, not read.
  for (const auto& entry : fs::recursive_directory_iterator(dir.Path())) {
    fs::permissions(entry.path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
  }
  fs::permissions(dir.Path(), fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  fs::permissions(dir.Path() / "app/src",
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  ProgramRun run(InstallProgram(dir.Path()), dir.Path(), {}, launcher);
  ASSERT_NE(run.WaitForLine(10s), "") << run.Stderr();

  const std::string first = HttpGet(port, "/index.php").body;
  EXPECT_EQ(Field(first, "greeting"), "hello") << first << run.Stderr();
  if (Field(first, "loaded") != "yes") GTEST_SKIP() << "no opcode cache in this engine";
  long long when = old;
  for (const char* text : {"bonjour", "hallo"}) {
    dir.Write("app/src/Greeting.php", std::string("<?php return '") + text + "';");
    SetModified(greeting, ++when);
    EXPECT_EQ(Field(HttpGet(port, "/index.php").body, "greeting"), text) << run.Stderr();
  }
  run.Signal(SIGTERM);
  EXPECT_EQ(run.WaitExit(10s), std::optional<int>(0));
  EXPECT_EQ(run.Stderr(),
            "larkspire: PHP: cannot watch " + dir.Str() +
                "/app/src (Permission denied); edited scripts are found by checking "
                "each file at each request from now on (opcache.revalidate_freq=0)\n");
}

INSTANTIATE_TEST_SUITE_P(WatchOnAndOff, PhpScriptWatch, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithoutTheWatch" : "WithTheWatch";
                         });

}  // namespace
}  // namespace larkspire::testing
