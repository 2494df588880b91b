// The real program with Xdebug (Debian's php8.2-xdebug, unpacked by
// scripts/setup): a script held at a breakpoint holds only its worker,
// while a small DBGp client plays the debugger.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "program_run.h"
#include "support/test_support.h"

namespace larkspire::testing {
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
    return packet.substr(packet.find('\0') + 1);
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

}  // namespace
}  // namespace larkspire::testing
