// The real program, copied with its configuration into a temporary folder and
// run without a display.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
// GCC 12 sees members of std::function inside std::regex as maybe used
// uninitialised when the sanitizers' instrumentation is inlined (a false
// report of the library's own code, an error with warnings as errors).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"
#include "support/test_support.h"

namespace larkspire::testing {
namespace {

using namespace std::chrono_literals;

// `text` as a regular expression that matches only itself.
std::string Literally(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (std::string_view(".?*+()[]{}|^$\\").find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The request line of the log, "[Tue Dec 22 18:00:00 2026] 127.0.0.1:52424
// [200]: GET /path?query", for a status and "METHOD target".
std::regex RequestLine(int status, const std::string& request) {
  const std::string escaped = Literally(request);
  return std::regex(R"(\[(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                    R"([0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\] 127\.0\.0\.1:[0-9]+ \[)" +
                    std::to_string(status) + R"(\]: )" + escaped);
}

class ShellProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("site_a/index.html", "site a");
    dir_.Write("site_b/index.html", "site b");
    program_ = InstallProgram(dir_.Path());
  }

  // Two profiles; relative roots resolve against the program's start folder.
  // The first keeps three PHP worker processes.
  void WriteIni(std::uint16_t port_a, std::uint16_t port_b) const {
    dir_.Write("larkspire.ini", "; demo\r\n[a]\r\nporta=" + std::to_string(port_a) +
                                    "\r\nroot=site_a/\r\nworkers=3\r\n[b]\r\nporta=" +
                                    std::to_string(port_b) + "\r\nroot=site_b\r\n");
  }

  // The start line of profile a, on this machine only (it has no listen
  // key), with Debian's engine in its three worker processes.
  std::regex ServingLine(std::uint16_t port) const {
    return std::regex(Literally("larkspire: serving [a] " + dir_.Str() + "/site_a on http://localhost:" +
                                std::to_string(port) +
                                "/ (this machine only; listen=all serves the network); PHP ") +
                      "8\\.2\\.[0-9]+" +
                      Literally(", 3 scripts at once in worker processes (configuration " + dir_.Str() +
                                "/larkspire.ini)\n"));
  }

  TempDir dir_;
  std::filesystem::path program_;
};

TEST_F(ShellProgramTest, ServesTheFirstProfileAndEndsOnSigterm) {
  const auto port_a = FreePort();
  const auto port_b = FreePort();
  WriteIni(port_a, port_b);
  ProgramRun run(program_, dir_.Path());
  ASSERT_TRUE(std::regex_match(run.WaitForLine(10s), ServingLine(port_a))) << run.Stdout();

  const auto response = HttpGet(port_a, "/");
  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(response.body, "site a");
  EXPECT_EQ(response.Header("Server"), "Larkspire");
  EXPECT_FALSE(AcceptsConnections(port_b));

  run.Signal(SIGTERM);
  EXPECT_EQ(run.WaitExit(10s), 0);
  // Nothing but the one line is written, and the request's line.
  EXPECT_TRUE(std::regex_match(run.Stdout(), ServingLine(port_a))) << run.Stdout();
  const auto logged = LinesOf(run.Stderr());
  ASSERT_EQ(logged.size(), 1u) << run.Stderr();
  EXPECT_TRUE(std::regex_match(logged[0], RequestLine(200, "GET /"))) << logged[0];
  EXPECT_FALSE(AcceptsConnections(port_a));
}

TEST_F(ShellProgramTest, RunsPhpPagesThroughItsRunnerAndShutsTheEngineDownAtExit) {
  dir_.Write("site_a/who.php",
             "<?php echo 'php ', PHP_MAJOR_VERSION, ' for ', $_SERVER['SERVER_ADMIN'], ' on ',"
             " $_SERVER['SERVER_SOFTWARE'];");
  const auto port_a = FreePort();
  WriteIni(port_a, FreePort());
  ProgramRun run(program_, dir_.Path());
  ASSERT_TRUE(std::regex_match(run.WaitForLine(10s), ServingLine(port_a))) << run.Stdout();

  const auto response = HttpGet(port_a, "/who.php");
  EXPECT_EQ(response.status_code, 200);
  // The server software a script sees is the name the server sends.
  EXPECT_EQ(response.body, "php 8 for admin@localhost on Larkspire");
  EXPECT_EQ(response.Header("Server"), "Larkspire");

  run.Signal(SIGTERM);
  EXPECT_EQ(run.WaitExit(10s), 0);
  const auto logged = LinesOf(run.Stderr());
  ASSERT_EQ(logged.size(), 1u) << run.Stderr();
  EXPECT_TRUE(std::regex_match(logged[0], RequestLine(200, "GET /who.php"))) << logged[0];
}

// One line per answered request, in the order answered, unless the profile
// says log=off; the engine's messages come through Debian's php.ini
// (log_errors on, no error_log) as "larkspire: PHP ..." lines either way.
TEST_F(ShellProgramTest, RequestLinesAndTheEnginesMessagesGoToStandardError) {
  dir_.Write("site_a/fatal.php", "<?php\necho 'before';\nno_such_function();\n");
  for (const bool logged : {true, false}) {
    const auto port = FreePort();
    dir_.Write("larkspire.ini", "[default]\nporta=" + std::to_string(port) +
                                    "\nroot=site_a\n" + (logged ? "" : "log=OFF\n"));
    ProgramRun run(program_, dir_.Path());
    ASSERT_NE(run.WaitForLine(10s), "") << run.Stderr();

    EXPECT_EQ(HttpGet(port, "/index.html?a=1&b").status_code, 200);
    EXPECT_EQ(HttpGet(port, "/missing%20file").status_code, 404);
    EXPECT_EQ(SendRaw(port, "HEAD /index.html HTTP/1.0\r\n\r\n").status_code, 200);
    EXPECT_EQ(HttpGet(port, "/fatal.php").body, "before");
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(10s), 0);

    const auto lines = LinesOf(run.Stderr());
    const std::string fatal =
        "larkspire: PHP Fatal error:  Uncaught Error: Call to undefined function "
        "no_such_function() in " + dir_.Str() + "/site_a/fatal.php:3 Stack trace: #0 {main}   "
        "thrown in " + dir_.Str() + "/site_a/fatal.php on line 3";
    if (!logged) {
      EXPECT_EQ(lines, std::vector<std::string>{fatal}) << run.Stderr();
      continue;
    }
    // The engine's message goes out as the script runs; the request lines
    // follow their answers within moments, in the order answered.
    std::vector<std::string> requests;
    std::vector<std::string> engine;
    for (const auto& line : lines) (line.starts_with("[") ? requests : engine).push_back(line);
    EXPECT_EQ(engine, std::vector<std::string>{fatal}) << run.Stderr();
    ASSERT_EQ(requests.size(), 4u) << run.Stderr();
    EXPECT_TRUE(std::regex_match(requests[0], RequestLine(200, "GET /index.html?a=1&b")))
        << requests[0];
    EXPECT_TRUE(std::regex_match(requests[1], RequestLine(404, "GET /missing%20file")))
        << requests[1];
    EXPECT_TRUE(std::regex_match(requests[2], RequestLine(200, "HEAD /index.html")))
        << requests[2];
    // Debian's output buffer kept the header back: the engine sent 500.
    EXPECT_TRUE(std::regex_match(requests[3], RequestLine(500, "GET /fatal.php"))) << requests[3];
  }
}

// Clients at once, answered by several worker processes: every request has
// its line, once, each client's in the order it was answered, up to the
// last one before the program is told to end.
TEST_F(ShellProgramTest, UnderLoadEveryRequestHasItsLineOnceAndInOrder) {
  dir_.Write("site_a/hello.php", "<?php echo 'hello';");
  const auto port = FreePort();
  dir_.Write("larkspire.ini",
             "[default]\nporta=" + std::to_string(port) + "\nroot=site_a\nworkers=3\n");
  ProgramRun run(program_, dir_.Path());
  ASSERT_NE(run.WaitForLine(10s), "") << run.Stderr();

  constexpr int kClients = 4;
  constexpr int kRequests = 150;
  std::vector<std::thread> clients;
  std::vector<int> failures(kClients, 0);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int n = 0; n < kRequests; ++n) {
        // Files and scripts alike: both are answered in the workers.
        const std::string path = (n % 2 == 0 ? "/index.html" : "/hello.php");
        if (HttpGet(port, path + "?c=" + std::to_string(c) + "&n=" + std::to_string(n))
                .status_code != 200) {
          ++failures[c];
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  run.Signal(SIGTERM);
  ASSERT_EQ(run.WaitExit(10s), 0);
  EXPECT_EQ(failures, std::vector<int>(kClients, 0));

  std::vector<int> next(kClients, 0);  // each client's next request, as logged
  int lines = 0;
  const std::regex request(R"(\[200\]: GET /(index\.html|hello\.php)\?c=([0-9]+)&n=([0-9]+)$)");
  for (const auto& line : LinesOf(run.Stderr())) {
    std::smatch found;
    ASSERT_TRUE(std::regex_search(line, found, request)) << line;
    const int c = std::stoi(found[2]);
    const int n = std::stoi(found[3]);
    ASSERT_LT(c, kClients) << line;
    EXPECT_EQ(n, next[c]) << line;
    next[c] = n + 1;
    ++lines;
  }
  EXPECT_EQ(lines, kClients * kRequests);
  EXPECT_EQ(next, std::vector<int>(kClients, kRequests));
}

// A fallback that names no script is refused as the profile is applied,
// the way a listener that cannot start is.
TEST_F(ShellProgramTest, AFallbackThatNamesNoScriptEndsTheProgram) {
  dir_.Write("site_a/app.php", "<?php echo 'app';");
  const struct {
    const char* value;
    bool accepted;
  } cases[] = {{"/app.php", true}, {"/index.html", false}, {"/missing.php", false},
               {"/../site_a/app.php", false}};
  for (const auto& c : cases) {
    const auto port = FreePort();
    dir_.Write("larkspire.ini", "[default]\nporta=" + std::to_string(port) +
                                    "\nroot=site_a\nfallback=" + c.value + "\nlog=off\n");
    ProgramRun run(program_, dir_.Path());
    if (c.accepted) {
      ASSERT_NE(run.WaitForLine(10s), "") << run.Stderr();
      const auto response = HttpGet(port, "/some/route");
      EXPECT_EQ(response.status_code, 200);
      EXPECT_EQ(response.body, "app");
      run.Signal(SIGTERM);
      EXPECT_EQ(run.WaitExit(10s), 0);
      EXPECT_EQ(run.Stderr(), "");
      continue;
    }
    EXPECT_EQ(run.WaitExit(10s), 1) << c.value;
    EXPECT_EQ(run.Stderr(), std::string("larkspire: fallback=") + c.value +
                                ": no .php file of that path under " + dir_.Str() +
                                "/site_a.\n");
    EXPECT_EQ(run.Stdout(), "");
    EXPECT_FALSE(AcceptsConnections(port));
  }
}

TEST_F(ShellProgramTest, ASecondCopyOnTheSamePortFailsAndTheFirstServesOn) {
  const auto port = FreePort();
  WriteIni(port, FreePort());
  ProgramRun first(program_, dir_.Path());
  ASSERT_TRUE(std::regex_match(first.WaitForLine(10s), ServingLine(port))) << first.Stdout();

  TempDir other;
  other.Write("larkspire.ini", "[default]\nporta=" + std::to_string(port) + "\nroot=.\n");
  ProgramRun second(InstallProgram(other.Path()), other.Path());
  const auto status = second.WaitExit(10s);
  ASSERT_TRUE(status) << "the second copy still runs";
  EXPECT_NE(*status, 0);
  EXPECT_EQ(second.Stderr(),
            "larkspire: Could not bind socket. Address and port are already in use.\n");
  EXPECT_EQ(second.Stdout(), "");

  EXPECT_EQ(HttpGet(port, "/").body, "site a");
  EXPECT_FALSE(first.WaitExit(0ms));
}

// SIGTERM and SIGINT end the program in order, with status 0, while a
// request is still being received.
TEST_F(ShellProgramTest, EndsInOrderOnASignalWhileARequestIsOpen) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    const auto port = FreePort();
    WriteIni(port, FreePort());
    ProgramRun run(program_, dir_.Path());
    ASSERT_TRUE(std::regex_match(run.WaitForLine(10s), ServingLine(port))) << run.Stdout();

    ClientSocket slow(port);
    slow.Send("GET / HTTP/1.1\r\nHost: localhost\r\n");
    // The connection is accepted before the signal arrives.
    std::this_thread::sleep_for(200ms);
    run.Signal(signal_number);
    EXPECT_EQ(run.WaitExit(10s), 0) << "signal " << signal_number;
    EXPECT_TRUE(slow.WaitClosed(1s)) << "signal " << signal_number;
    EXPECT_EQ(run.Stderr(), "") << "signal " << signal_number;
  }
}

TEST_F(ShellProgramTest, HelpAndVersionPrintAndExitWithoutServing) {
  const std::regex version(
      "larkspire [0-9]+\\.[0-9]+\\.[0-9]+\n"
      "(PHP 8\\.[0-9]+\\.[0-9]+ \\(libphp\\.so, (not thread-safe|thread-safe build)\\)|"
      "PHP engine: none found \\(libphp\\.so\\))\n");
  const struct {
    std::vector<std::string> arguments;
    bool help;  // else the version
  } cases[] = {
      {{"--help"}, true},
      {{"-h"}, true},
      {{"--version"}, false},
      {{"-V"}, false},
      {{"-v"}, false},
      // Also among other arguments, which are then not warned about.
      {{"-x", "--version"}, false},
      {{"-q", "-h", "-v"}, true},
  };
  for (const auto& c : cases) {
    const std::string what = c.arguments.front() + " ... " + c.arguments.back();
    ProgramRun run(program_, dir_.Path(), c.arguments);
    EXPECT_EQ(run.WaitExit(10s), 0) << what;
    const std::string out = run.Stdout();
    EXPECT_EQ(run.Stderr(), "") << what;
    if (!c.help) {
      EXPECT_TRUE(std::regex_match(out, version)) << what << ": " << out;
      continue;
    }
    EXPECT_EQ(out.rfind("Usage: larkspire [-h | --help | -V | -v | --version]\n", 0), 0u) << out;
    // Where the configuration is looked for, every key, the signals.
    for (const std::string& part :
         {dir_.Str() + "/larkspire.ini", std::string("/larkspire/larkspire.ini"),
          std::string("porta="), std::string("root="), std::string("fallback="),
          std::string("log="), std::string("maxbody="), std::string("listen="),
          std::string("hosts="), std::string("workers="), std::string("php.NAME=VALUE"),
          std::string("SIGTERM")}) {
      EXPECT_NE(out.find(part), std::string::npos) << what << ": " << part;
    }
  }
  // Any other argument is ignored, with a warning, and the program serves.
  const auto port = FreePort();
  WriteIni(port, FreePort());
  ProgramRun run(program_, dir_.Path(), {"--port=8080"});
  ASSERT_TRUE(std::regex_match(run.WaitForLine(10s), ServingLine(port))) << run.Stdout();
  EXPECT_EQ(run.Stderr(),
            "larkspire: argument --port=8080 ignored (larkspire reads only -h/--help and "
            "-V/--version)\n");
  run.Signal(SIGTERM);
  EXPECT_EQ(run.WaitExit(10s), 0);
}

// The command that runs the program without root rights: setpriv as nobody
// when the tests run as root, none otherwise; nothing when there is no way.
std::optional<std::vector<std::string>> WithoutRootRights() {
  if (::geteuid() != 0) return std::vector<std::string>{};
  if (::access("/usr/bin/setpriv", X_OK) != 0) return std::nullopt;
  return std::vector<std::string>{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                  "--clear-groups"};
}

// The first port a user without root rights may bind.
int UnprivilegedPortStart() {
  std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int port = 1024;
  in >> port;
  return port;
}

// A new user's first run: one profile that is not [default] (so port 80 is
// used), without root rights. Both the profile that is not read and the
// real cause of the failed start are named.
TEST_F(ShellProgramTest, PortEightyWithoutRootRightsSaysWhyAndWhatToChange) {
  const auto wrapper = WithoutRootRights();
  if (!wrapper) GTEST_SKIP() << "no way to run the program without root rights (setpriv)";
  if (UnprivilegedPortStart() <= 80) GTEST_SKIP() << "every user may bind port 80 here";
  // The user may enter the folder and run the program.
  ::chmod(dir_.Str().c_str(), 0755);
  testing::TempDir config_home;
  ::chmod(config_home.Str().c_str(), 0755);
  ::setenv("XDG_CONFIG_HOME", config_home.Str().c_str(), 1);
  // A home with a www folder, which the example without a file names.
  testing::TempDir home;
  ::chmod(home.Str().c_str(), 0755);
  home.Mkdir("www");
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home.Str().c_str(), 1);
  const std::string file = dir_.Str() + "/larkspire.ini";
  // Neither file is read, so it listens on this machine's loopback
  // addresses only ("localhost"), never on every address.
  const std::string refused =
      "larkspire: Could not listen on localhost port 80: permission denied (ports below 1024 need "
      "administrator rights; choose a port of 1024 or above in [default] of " +
      file + ").\n";
  const struct {
    const char* what;
    std::optional<std::string> ini;
    std::string warning;
  } cases[] = {
      {"one profile [site]", std::string("[site]\nporta=8123\nroot=site_a\n"),
       "larkspire: " + file +
           ": its one profile [site] is not read, as only [default] is when there is one; name "
           "it [default], or add a second profile to choose from the menu; serving the "
           "program's folder " +
           dir_.Str() + " on port 80\n"},
      {"no configuration file", std::nullopt,
       "larkspire: no configuration file (" + file + " or " + config_home.Str() +
           "/larkspire/larkspire.ini); serving the program's folder " + dir_.Str() +
           " on port 80\n"
           // Where the user's file goes, and what to copy into it.
           "larkspire: to serve a folder of your own, create " +
           config_home.Str() +
           "/larkspire/larkspire.ini, for example with these lines:\n"
           "; larkspire's configuration: the profile [default] serves one folder to this\n"
           "; machine only. Add a [section] per profile to choose them from the tray\n"
           "; menu; \"larkspire --help\" and \"man larkspire\" list the keys.\n"
           "[default]\n"
           "porta=8080\n"
           "root=" +
           home.Str() +
           "/www\n"
           "listen=localhost\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file);
    if (c.ini) dir_.Write("larkspire.ini", *c.ini);
    ProgramRun run(program_, dir_.Path(), {}, *wrapper);
    EXPECT_EQ(run.WaitExit(10s), 1) << c.what;
    EXPECT_EQ(run.Stderr(), c.warning + refused) << c.what;
    EXPECT_EQ(run.Stdout(), "") << c.what;
    // Nothing is written for the user.
    EXPECT_FALSE(std::filesystem::exists(config_home.Path() / "larkspire")) << c.what;
  }
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace larkspire::testing
