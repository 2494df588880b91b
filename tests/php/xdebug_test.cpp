// Xdebug (Debian's php8.2-xdebug, unpacked by scripts/setup), with a small
// DBGp client playing the debugger: in the real program a script held at
// a breakpoint holds only its worker; in the program's application a
// profile that turns debugging on (xdebug.mode, which PHP takes only at
// its start) is switched to and from while it runs.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <QAction>
#include <QApplication>
#include <QMenu>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "php/zygote.h"
#include "program_run.h"
#include "shell/app.h"
#include "support/test_support.h"

namespace larkspire::testing {

// Forked in main, before Qt's threads, with Xdebug in its scan folder;
// taken by the application of the test that switches profiles.
std::unique_ptr<php::Zygote> g_zygote;
// Why that test cannot run here; empty when it can.
std::string g_no_xdebug;

namespace {

using namespace std::chrono_literals;

// The debugger's end: Xdebug connects to it when a script starts.
class DebuggerPort {
 public:
  DebuggerPort() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_.Get(), 4);
    socklen_t size = sizeof address;
    ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  std::uint16_t Port() const { return port_; }

  // Waits for Xdebug's connection and its init packet ("<length>\0<xml>\0");
  // the packet's XML, empty when none came in time.
  std::string AcceptInit(std::chrono::milliseconds timeout) {
    pollfd waiting{listener_.Get(), POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(timeout.count())) != 1) return {};
    session_ = platform::UniqueFd(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    return Receive(timeout);
  }

  // Whether a connection waits to be accepted now.
  bool Connected() const {
    pollfd waiting{listener_.Get(), POLLIN, 0};
    return ::poll(&waiting, 1, 0) == 1;
  }

  // The XML of Xdebug's next packet, empty when none came in time.
  std::string Receive(std::chrono::milliseconds timeout) {
    std::string packet;
    char buffer[4096];
    // Two zero bytes end the packet: after its length and after its XML.
    while (std::count(packet.begin(), packet.end(), '\0') < 2) {
      pollfd readable{session_.Get(), POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(timeout.count())) != 1) return {};
      const ssize_t got = ::recv(session_.Get(), buffer, sizeof buffer, 0);
      if (got <= 0) return {};
      packet.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t xml = packet.find('\0') + 1;
    return packet.substr(xml, packet.find('\0', xml) - xml);
  }

  // A DBGp command, with its terminating zero byte.
  void Send(const std::string& command) {
    ::send(session_.Get(), command.c_str(), command.size() + 1, MSG_NOSIGNAL);
  }

 private:
  platform::UniqueFd listener_;
  platform::UniqueFd session_;
  std::uint16_t port_ = 0;
};

TEST(PhpXdebug, AScriptHeldAtABreakpointHoldsOnlyItsWorker) {
  const std::string xdebug = LARKSPIRE_XDEBUG_SO;
  if (xdebug.empty()) GTEST_SKIP() << "php8.2-xdebug not unpacked (scripts/setup downloads it)";
  const char* zts = std::getenv("LARKSPIRE_EXPECT_ZTS");
  if (zts != nullptr && std::string(zts) == "1") {
    GTEST_SKIP() << "Xdebug loads only into Debian's engine";
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer refuses the RTLD_DEEPBIND the engine loads extensions with";
#endif
  TempDir dir;
  dir.Write("site/held.php", "<?php echo 'went on';");
  dir.Write("site/hello.php", "<?php echo 'hello';");
  dir.Write("site/index.html", "static");
  DebuggerPort debugger;
  dir.Write("ini/xdebug.ini", "zend_extension=" + xdebug +
                                  "\nxdebug.mode=debug\nxdebug.start_with_request=trigger\n"
                                  "xdebug.client_host=127.0.0.1\nxdebug.client_port=" +
                                  std::to_string(debugger.Port()) + "\n");
  const std::uint16_t port = FreePort();
  dir.Write("larkspire.ini",
            "[default]\nporta=" + std::to_string(port) + "\nroot=site\nworkers=2\nlog=off\n");
  // Only this scan folder: the program loads Xdebug and nothing else of
  // Debian's conf.d.
  ::setenv("PHP_INI_SCAN_DIR", (dir.Path() / "ini").c_str(), 1);
  ProgramRun run(InstallProgram(dir.Path()), dir.Path());
  ::unsetenv("PHP_INI_SCAN_DIR");
  ASSERT_NE(run.WaitForLine(10s), "") << run.Stderr();

  RawResponse held;
  std::thread client([&] {
    held = SendRaw(port, "GET /held.php?XDEBUG_TRIGGER=1 HTTP/1.1\r\nHost: localhost\r\n\r\n",
                   false, 30s);
  });
  const std::string init = debugger.AcceptInit(10s);
  EXPECT_NE(init.find("<init"), std::string::npos) << init;
  EXPECT_NE(init.find("held.php"), std::string::npos) << init;
  // Held before its first line: other scripts and files answer meanwhile.
  EXPECT_EQ(HttpGet(port, "/hello.php").body, "hello");
  EXPECT_EQ(HttpGet(port, "/index.html").body, "static");
  debugger.Send("detach -i 1");
  client.join();
  EXPECT_EQ(held.status_code, 200) << held.raw;
  EXPECT_EQ(held.body, "went on");
  run.Signal(SIGTERM);
  EXPECT_EQ(run.WaitExit(10s), std::optional<int>(0));
}

// "debug" is given by one profile only: the switch to it starts PHP's
// workers anew with it (the program goes on), a breakpoint set by the
// debugger is hit while the other worker serves, and the switch back
// leaves Xdebug's own default again, with no debugger called.
TEST(PhpXdebug, AProfileThatDebugsIsSwitchedToAndFromAndItsBreakpointIsHit) {
  if (!g_no_xdebug.empty()) GTEST_SKIP() << g_no_xdebug;
  TempDir dir;
  const std::filesystem::path held =
      dir.Write("site/held.php",
                "<?php\n$greeting = 'went on';\necho $greeting;\necho ini_get('xdebug.mode');\n");
  dir.Write("site/hello.php", "<?php echo 'hello';");
  dir.Write("site/mode.php", "<?php echo ini_get('xdebug.mode');");
  DebuggerPort debugger;
  const std::uint16_t port_plain = FreePort();
  const std::uint16_t port_debug = FreePort();
  const std::string common =
      "\nroot=site\nworkers=2\nlog=off\nphp.xdebug.client_host=127.0.0.1\n"
      "php.xdebug.client_port=" +
      std::to_string(debugger.Port()) + "\nphp.xdebug.start_with_request=trigger\n";
  dir.Write("larkspire.ini", "[plain]\nporta=" + std::to_string(port_plain) + common +
                                 "[debug]\nporta=" + std::to_string(port_debug) + common +
                                 "php.xdebug.mode=debug\n");
  shell::App app(shell::AppEnvironment{.program_file = (dir.Path() / "larkspire").string(),
                                       .working_directory = dir.Str(),
                                       .headless = true,
                                       .zygote = std::move(g_zygote)});
  app.Start();
  ASSERT_FALSE(app.RequestedExit());
  const auto items = app.ProfileMenu()->actions();
  ASSERT_EQ(items.size(), 2);
  // Xdebug's own default, as php.ini leaves it.
  const std::string plain_mode = HttpGet(port_plain, "/mode.php").body;
  EXPECT_EQ(plain_mode, "develop");

  for (int round = 0; round < 2; ++round) {
    items[1]->trigger();
    ASSERT_TRUE(items[1]->isChecked()) << "round " << round;
    EXPECT_EQ(HttpGet(port_debug, "/mode.php").body, "debug");
    RawResponse answer;
    std::thread client([&] {
      answer =
          SendRaw(port_debug, "GET /held.php?XDEBUG_TRIGGER=1 HTTP/1.1\r\nHost: localhost\r\n\r\n",
                  false, 30s);
    });
    const std::string init = debugger.AcceptInit(10s);
    EXPECT_NE(init.find("<init"), std::string::npos) << init;
    const std::string file = "file://" + std::filesystem::canonical(held).string();
    debugger.Send("breakpoint_set -i 1 -t line -f " + file + " -n 3");
    const std::string set = debugger.Receive(10s);
    EXPECT_NE(set.find("command=\"breakpoint_set\""), std::string::npos) << set;
    debugger.Send("run -i 2");
    const std::string hit = debugger.Receive(10s);
    EXPECT_NE(hit.find("status=\"break\""), std::string::npos) << hit;
    EXPECT_NE(hit.find("lineno=\"3\""), std::string::npos) << hit;
    // Held at the breakpoint: its worker only.
    EXPECT_EQ(HttpGet(port_debug, "/hello.php").body, "hello");
    debugger.Send("detach -i 3");
    client.join();
    EXPECT_EQ(answer.status_code, 200) << answer.raw;
    EXPECT_EQ(answer.body, "went ondebug");

    items[0]->trigger();
    ASSERT_TRUE(items[0]->isChecked()) << "round " << round;
    // Answered whole: no debugger was called (one would hold it).
    const RawResponse plain =
        SendRaw(port_plain, "GET /held.php?XDEBUG_TRIGGER=1 HTTP/1.1\r\nHost: localhost\r\n\r\n",
                false, 10s);
    EXPECT_EQ(plain.body, "went on" + plain_mode) << plain.raw;
    EXPECT_FALSE(debugger.Connected());
  }
  app.Quit();
}

}  // namespace
}  // namespace larkspire::testing

int main(int argc, char** argv) {
  using larkspire::testing::g_no_xdebug;
  const std::string xdebug = LARKSPIRE_XDEBUG_SO;
  const char* zts = std::getenv("LARKSPIRE_EXPECT_ZTS");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  g_no_xdebug = "the sanitizer refuses the RTLD_DEEPBIND the engine loads extensions with";
#endif
  if (xdebug.empty()) g_no_xdebug = "php8.2-xdebug not unpacked (scripts/setup downloads it)";
  if (zts != nullptr && std::string(zts) == "1")
    g_no_xdebug = "Xdebug loads only into Debian's engine";
  // Only this scan folder, read by the engine the zygote starts: it loads
  // Xdebug and nothing else of Debian's conf.d.
  larkspire::testing::TempDir scan;
  if (g_no_xdebug.empty()) {
    scan.Write("xdebug.ini", "zend_extension=" + xdebug + "\n");
    ::setenv("PHP_INI_SCAN_DIR", scan.Str().c_str(), 1);
    try {
      larkspire::testing::g_zygote = larkspire::php::Zygote::Fork();
    } catch (const std::exception& error) {
      g_no_xdebug = std::string("no zygote: ") + error.what();
    }
    ::unsetenv("PHP_INI_SCAN_DIR");
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
