// The real program's defaults on a desktop, where the browser that visits
// other sites runs beside it: which host names it answers, where it
// listens (loopback addresses only: tests never reach another address of
// the machine), unreadable files, and PHP's messages on a terminal.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "program_run.h"
#include "support/test_support.h"

namespace larkspire::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sends `request` to `address` (IPv4 or IPv6 text) and the port, and reads
// the answer; nothing when the connection is refused.
std::optional<RawResponse> SendTo(const std::string& address, std::uint16_t port,
                                  const std::string& request) {
  sockaddr_storage peer{};
  socklen_t length = 0;
  auto& v4 = reinterpret_cast<sockaddr_in&>(peer);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(peer);
  if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    length = sizeof v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    length = sizeof v6;
  } else {
    ADD_FAILURE() << "not an address: " << address;
    return std::nullopt;
  }
  platform::UniqueFd socket(::socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&peer), length) != 0) {
    return std::nullopt;
  }
  std::string_view rest = request;
  while (!rest.empty()) {
    const ssize_t sent = ::send(socket.Get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  std::string raw;
  char buffer[8192];
  for (ssize_t got; (got = ::recv(socket.Get(), buffer, sizeof buffer, 0)) > 0;) {
    raw.append(buffer, static_cast<std::size_t>(got));
  }
  return ParseResponse(std::move(raw));
}

std::string GetWithHost(const std::string& target, const std::string& host) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

// The addresses listening on `port` in /proc/net/tcp or tcp6, as the
// kernel writes them (hexadecimal, in the machine's byte order).
std::set<std::string> ListeningAddresses(const char* table, std::uint16_t port) {
  char port_text[8];
  std::snprintf(port_text, sizeof port_text, "%04X", port);
  std::set<std::string> found;
  std::istringstream lines(ReadFile(table));
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    if (state == "0A" && local.substr(colon + 1) == port_text) found.insert(local.substr(0, colon));
  }
  return found;
}

constexpr const char* kIpv4Loopback = "0100007F";  // 127.0.0.1
constexpr const char* kIpv4Second = "0200007F";    // 127.0.0.2
constexpr const char* kIpv4Any = "00000000";
constexpr const char* kIpv6Loopback = "00000000000000000000000001000000";
constexpr const char* kIpv6Any = "00000000000000000000000000000000";

class SafeDefaults : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("site/index.html", "home");
    dir_.Write("site/.env", "DB_PASSWORD=secret");
    dir_.Write("site/tool.php", "<?php touch(__DIR__ . '/../ran'); echo 'tool ran';");
    program_ = InstallProgram(dir_.Path());
  }

  // Starts the program on one profile with `keys`; returns its start line.
  std::string Start(std::uint16_t port, const std::string& keys,
                    const std::vector<std::string>& launcher = {}) {
    dir_.Write("larkspire.ini",
               "[default]\nporta=" + std::to_string(port) + "\nroot=site\n" + keys);
    run_ =
        std::make_unique<ProgramRun>(program_, dir_.Path(), std::vector<std::string>{}, launcher);
    const std::string line = run_->WaitForLine(10s);
    EXPECT_NE(line, "") << run_->Stderr();
    return line;
  }

  TempDir dir_;
  fs::path program_;
  std::unique_ptr<ProgramRun> run_;
};

// A page of another site whose name resolves to this machine (DNS
// rebinding) sends its own name: refused before anything is read or run.
TEST_F(SafeDefaults, OnlyThisMachinesNamesAndTheUsersAreServed) {
  const auto port = FreePort();
  Start(port, "hosts=dev.example.test, .apps.test\n");
  const std::string p = ":" + std::to_string(port);
  const struct {
    std::string target;
    std::string host;
    const char* refused;  // the name the 403 page names; null: served
  } cases[] = {
      {"/", "localhost" + p, nullptr},
      {"/", "127.0.0.1" + p, nullptr},
      {"/", "[::1]" + p, nullptr},
      {"/", "app.localhost" + p, nullptr},
      {"/", "devbox" + p, nullptr},
      {"/", "dev.example.test" + p, nullptr},
      {"/", "apps.test" + p, nullptr},
      {"/", "a.b.apps.test" + p, nullptr},
      {"/", "evil.example" + p, "evil.example"},
      {"/.env", "evil.example" + p, "evil.example"},
      {"/tool.php", "evil.example" + p, "evil.example"},
      {"/", "example.test" + p, "example.test"},
      {"/", "xapps.test" + p, "xapps.test"},
      // An absolute target's authority counts, not the Host line.
      {"http://evil.example" + p + "/tool.php", "localhost" + p, "evil.example"},
      {"http://localhost" + p + "/index.html", "evil.example" + p, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " Host " + c.host);
    const auto response = SendRaw(port, GetWithHost(c.target, c.host));
    if (c.refused == nullptr) {
      EXPECT_EQ(response.status_code, 200) << response.raw;
      EXPECT_EQ(response.body, "home");
      continue;
    }
    EXPECT_EQ(response.status_code, 403) << response.raw;
    EXPECT_EQ(response.Header("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_NE(response.body.find(std::string("Blocked request: the host name ") + c.refused +
                                 " is not allowed here."),
              std::string::npos)
        << response.body;
  }
  const auto blocked = SendRaw(port, GetWithHost("/.env", "Evil.Example" + p));
  EXPECT_EQ(blocked.body,
            "<HTML><HEAD><TITLE>403 Forbidden</TITLE></HEAD><BODY><H1>Forbidden</H1>Blocked "
            "request: the host name evil.example is not allowed here.<P><HR><ADDRESS>larkspire "
            "by QUON</ADDRESS></BODY></HTML>");
  // HTTP/1.0 without Host.
  EXPECT_EQ(SendRaw(port, "GET / HTTP/1.0\r\n\r\n").body, "home");
  // A Host line, or an absolute target's authority, that is no host[:port]
  // is refused as such before any name in it is looked at.
  const std::string no_authority[] = {"[::1]evil.example", "evil.example@localhost",
                                      "evil%2eexample",    "localhost:abc",
                                      "localhost:-1",      "localhost:99999",
                                      "<b>.example" + p};
  const auto expect_400 = [&](std::uint16_t to, const std::string& target,
                              const std::string& host) {
    SCOPED_TRACE(target + " Host " + host);
    const auto response = SendRaw(to, GetWithHost(target, host));
    EXPECT_EQ(response.status_line, "HTTP/1.1 400 Bad Request") << response.raw;
    EXPECT_EQ(response.body.find("home"), std::string::npos);
  };
  for (const auto& host : no_authority) {
    expect_400(port, "/", host);
    expect_400(port, "/tool.php", host);
    expect_400(port, "http://" + host + "/tool.php", "localhost" + p);
  }
  // The script never ran for a refused name.
  EXPECT_FALSE(fs::exists(dir_.Path() / "ran"));
  EXPECT_EQ(SendRaw(port, GetWithHost("/tool.php", "localhost" + p)).body, "tool ran");

  // hosts=* lets every name through (for a proxy in front of it), but not
  // what is no name.
  run_.reset();
  const auto open_port = FreePort();
  Start(open_port, "hosts=*\nlog=off\n");
  EXPECT_EQ(SendRaw(open_port, GetWithHost("/", "evil.example:1")).body, "home");
  for (const auto& host : no_authority) expect_400(open_port, "/", host);
}

// Where it listens, as the key says and the start line tells; checked
// through the loopback addresses and the kernel's tables of listeners.
TEST_F(SafeDefaults, ListenKeepsTheServerWhereItSays) {
  const std::string every =
      " and on every address of this machine (listen=localhost keeps it on this machine)";
  const std::string local = " (this machine only; listen=all serves the network)";
  const struct {
    const char* key;
    std::string reach;  // after "http://HOST:PORT/"
    const char* url_host;
    std::set<std::string> tcp;
    std::set<std::string> tcp6;
    std::vector<std::string> answering;
    std::vector<std::string> refusing;
  } cases[] = {
      // Without the key: 127.0.0.2 stands for the machine's other
      // addresses, which reach it only when it listens on every address.
      {"",
       local,
       "localhost",
       {kIpv4Loopback},
       {kIpv6Loopback},
       {"127.0.0.1", "::1"},
       {"127.0.0.2"}},
      {"listen=all\n",
       every,
       "localhost",
       {kIpv4Any},
       {kIpv6Any},
       {"127.0.0.1", "127.0.0.2", "::1"},
       {}},
      {"listen=LocalHost\n",
       local,
       "localhost",
       {kIpv4Loopback},
       {kIpv6Loopback},
       {"127.0.0.1", "::1"},
       {"127.0.0.2"}},
      {"listen=127.0.0.2\n",
       local,
       "127.0.0.2",
       {kIpv4Second},
       {},
       {"127.0.0.2"},
       {"127.0.0.1", "::1"}},
      {"listen=[::1]\n",
       local,
       "[::1]",
       {},
       {kIpv6Loopback},
       {"::1"},
       {"127.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    run_.reset();
    const auto port = FreePort();
    const std::string line = Start(port, std::string(c.key) + "log=off\n");
    EXPECT_TRUE(line.starts_with("larkspire: serving [default] " + dir_.Str() + "/site on http://" +
                                 c.url_host + ":" + std::to_string(port) + "/" + c.reach +
                                 "; PHP "))
        << line;
    EXPECT_EQ(ListeningAddresses("/proc/net/tcp", port), c.tcp);
    EXPECT_EQ(ListeningAddresses("/proc/net/tcp6", port), c.tcp6);
    for (const auto& address : c.answering) {
      const auto response = SendTo(address, port, GetWithHost("/", "localhost"));
      ASSERT_TRUE(response) << address << " refused";
      EXPECT_EQ(response->body, "home") << address;
    }
    for (const auto& address : c.refusing) {
      EXPECT_FALSE(SendTo(address, port, GetWithHost("/", "localhost"))) << address << " answered";
    }
  }
}

TEST_F(SafeDefaults, AListenValueThatIsNoAddressEndsTheProgram) {
  for (const char* value : {"lan", "192.168.1.300", "127.0.0.1:80", "::1]"}) {
    run_.reset();
    const auto port = FreePort();
    dir_.Write("larkspire.ini",
               "[default]\nporta=" + std::to_string(port) + "\nroot=site\nlisten=" + value + "\n");
    ProgramRun run(program_, dir_.Path());
    EXPECT_EQ(run.WaitExit(10s), 1) << value;
    EXPECT_EQ(run.Stderr(), std::string("larkspire: listen=") + value +
                                ": the value is localhost, all or one IP address.\n");
    EXPECT_FALSE(AcceptsConnections(port));
  }
}

// A file or folder the user may not read: 403 with nothing of the path,
// and the system's text, its control characters shown, on standard error.
// Root reads everything, so as root the program runs as nobody.
TEST_F(SafeDefaults, UnreadableFilesAndFoldersAnswer403) {
  const std::string name = "<svg onload=alert(7)>\x1b[2J\x07";
  fs::permissions(dir_.Write("site/" + name, "hidden"), fs::perms::owner_write);
  fs::permissions(dir_.Mkdir("site/shut"), fs::perms::owner_write);
  fs::permissions(dir_.Write("site/locked.php", "<?php echo 'ran';"), fs::perms::owner_write);
  std::vector<std::string> launcher;
  if (::geteuid() == 0) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "as root, and no setpriv to drop it";
    launcher = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    // Nobody reaches the program, its configuration and the site.
    for (const auto& entry : fs::recursive_directory_iterator(dir_.Path())) {
      const auto file_name = entry.path().filename();
      if (file_name == name || file_name == "shut" || file_name == "locked.php") continue;
      fs::permissions(entry.path(), fs::perms::others_read | fs::perms::others_exec,
                      fs::perm_options::add);
    }
    fs::permissions(dir_.Path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
  }
  const auto port = FreePort();
  Start(port, "log=off\n", launcher);
  for (const char* target : {"/%3Csvg%20onload=alert(7)%3E%1B[2J%07", "/shut/", "/locked.php"}) {
    const auto response = HttpGet(port, target);
    EXPECT_EQ(response.status_line, "HTTP/1.1 403 Forbidden") << target;
    EXPECT_EQ(response.body.find("svg"), std::string::npos) << response.body;
    EXPECT_EQ(response.body.find(dir_.Str()), std::string::npos) << response.body;
  }
  EXPECT_EQ(HttpGet(port, "/").body, "home");
  run_->Signal(SIGTERM);
  EXPECT_EQ(run_->WaitExit(10s), 0);
  EXPECT_EQ(run_->Stderr(), "larkspire: Cannot open file \"" + dir_.Str() +
                                "/site/<svg onload=alert(7)>\\x1B[2J\\x07\". Permission denied\n"
                                "larkspire: Cannot read folder \"" +
                                dir_.Str() + "/site/shut/\". Permission denied\n" +
                                "larkspire: Cannot open file \"" + dir_.Str() +
                                "/site/locked.php\". Permission denied\n");
}

// PHP's messages may quote the request; on a terminal they show what was
// sent and do nothing to it (a tab stays a tab).
TEST_F(SafeDefaults, PhpMessagesShowControlCharactersAsEscapes) {
  dir_.Write("site/say.php", "<?php error_log($_GET['m']); echo 'said';");
  const auto port = FreePort();
  Start(port, "log=off\n");
  EXPECT_EQ(HttpGet(port, "/say.php?m=%1B]0;pwned%07%1B[2J%09tab%7F%0Dend").body, "said");
  run_->Signal(SIGTERM);
  EXPECT_EQ(run_->WaitExit(10s), 0);
  EXPECT_EQ(run_->Stderr(), "larkspire: PHP \\x1B]0;pwned\\x07\\x1B[2J\ttab\\x7F end\n");
}

}  // namespace
}  // namespace larkspire::testing
