// Activation and its errors, deactivation with connections open, the idle
// limit, and what the server leaves behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/errors.h"
#include "support/test_support.h"
#include "test_server.h"

namespace larkspire::http {
namespace {

using larkspire::testing::ClientSocket;
using larkspire::testing::http_get;
using namespace std::chrono_literals;

// A socket listening on 127.0.0.1 and a port the system picks.
class Listening {
 public:
  Listening() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 1) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listening() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// A port that was free a moment ago.
std::uint16_t free_port() { return Listening().port(); }

// True when a connection to the port on 127.0.0.1 is accepted.
bool accepts_connections(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return accepted;
}

// True when nothing holds the port (no listener, no connection).
bool port_is_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

void answer_ok(Connection&, Request&, Response& response) {
  response.body = "ok";
}

TEST(Bindings, TakeTheLowSixteenBitsOfTheDefaultPort) {
  struct Case {
    std::int32_t default_port;
    std::uint16_t port;
  } cases[] = {{80, 80}, {-1, 65535}, {65536, 0}, {65536 + 8080, 8080}, {-65536 + 443, 443}};
  for (const auto& c : cases) {
    Server server;
    server.default_port = c.default_port;
    auto& binding = server.AddBinding();
    EXPECT_EQ(binding.port, c.port) << c.default_port;
    EXPECT_EQ(binding.address, "");
  }
}

TEST(Activation, AnOutOfRangeDefaultPortServesOnItsLowBits) {
  std::uint16_t port = free_port();
  Server server;
  server.handler = answer_ok;
  server.default_port = 0x30000 + port;
  server.AddBinding();
  server.SetActive(true);
  EXPECT_EQ(server.BoundPorts(), std::vector<std::uint16_t>{port});
  EXPECT_EQ(http_get(port, "/").body, "ok");
}

TEST(Activation, WithoutBindingsListensOnTheDefaultPort) {
  std::uint16_t port = free_port();
  Server server;
  server.handler = answer_ok;
  server.default_port = port;
  server.SetActive(true);
  ASSERT_EQ(server.bindings.size(), 1u);
  EXPECT_EQ(server.bindings[0].address, "");
  EXPECT_EQ(server.BoundPorts(), std::vector<std::uint16_t>{port});
  EXPECT_EQ(http_get(port, "/").body, "ok");
}

TEST(Activation, APortInUseFailsWithTheBindTextAndLeavesNothingOpen) {
  Listening taken;
  std::uint16_t first = free_port();
  Server server;
  server.default_port = first;
  server.AddBinding();
  server.default_port = taken.port();
  server.AddBinding();
  auto descriptors = larkspire::testing::open_descriptor_count();
  try {
    server.SetActive(true);
    FAIL() << "activation succeeded on a port in use";
  } catch (const BindError& error) {
    EXPECT_STREQ(error.what(), "Could not bind socket. Address and port are already in use.");
    EXPECT_EQ(error.LastError, EADDRINUSE);
  }
  EXPECT_FALSE(server.Active());
  EXPECT_TRUE(server.BoundPorts().empty());
  EXPECT_EQ(larkspire::testing::open_descriptor_count(), descriptors);
  EXPECT_TRUE(port_is_free(first));  // the first binding was closed again

  // Once the port is free again the same bindings activate.
  server.bindings[1].port = free_port();
  server.SetActive(true);
  EXPECT_TRUE(server.Active());
  EXPECT_EQ(server.BoundPorts().size(), 2u);
}

TEST(Activation, TheSamePortBindsAgainRightAfterServing) {
  // The server closes first, so its side of each connection stays on the
  // port for a while after it ended.
  Server server;
  server.handler = answer_ok;
  server.default_port = free_port();
  server.AddBinding();
  for (int round = 0; round < 3; ++round) {
    ASSERT_NO_THROW(server.SetActive(true)) << "round " << round;
    EXPECT_EQ(http_get(server.bindings[0].port, "/").body, "ok");
    server.SetActive(false);
  }
}

TEST(Activation, AnAddressThatIsNotLocalCannotBeBound) {
  Server server;
  server.default_port = 0;
  server.AddBinding().address = "192.0.2.1";
  EXPECT_THROW(server.SetActive(true), BindError);
  EXPECT_FALSE(server.Active());
}

// A socket connected to [::1]:port, or -1 when the connection fails.
int connect_ipv6_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether this machine can listen on the IPv6 loopback address at all.
bool has_ipv6_loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

TEST(IPv6, ABindingOnEveryAddressServesIPv6PeersOnTheSamePort) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 on this machine";
  std::mutex mutex;  // guards seen
  std::vector<std::string> seen;
  Server server;
  server.handler = [&](Connection& context, Request& request,
                            Response& response) {
    std::lock_guard lock(mutex);
    seen.push_back(request.peer_address + " " + context.PeerIP() + " " +
                   std::to_string(context.LocalPort()));
    response.body = "ok";
  };
  server.default_port = 0;
  server.AddBinding();
  server.SetActive(true);
  const std::uint16_t port = server.BoundPorts().at(0);

  int fd = connect_ipv6_loopback(port);
  ASSERT_GE(fd, 0) << "no IPv6 listener on port " << port;
  const std::string request = "GET / HTTP/1.1\r\nHost: [::1]:" + std::to_string(port) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string received;
  char buffer[4096];
  ssize_t got;
  while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  EXPECT_EQ(larkspire::testing::parse_response(received).body, "ok");
  EXPECT_EQ(http_get(port, "/").body, "ok");  // and IPv4 as before

  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 2u);
  // The address as text, without brackets, for the request and the context.
  EXPECT_EQ(seen[0], "::1 ::1 " + std::to_string(port));
  EXPECT_EQ(seen[1], "127.0.0.1 127.0.0.1 " + std::to_string(port));
}

TEST(IPv6, ABindingOnOneIPv4AddressTakesNoIPv6Port) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 on this machine";
  testing::TestServer server(answer_ok);  // 127.0.0.1
  EXPECT_EQ(connect_ipv6_loopback(server.port()), -1);
  EXPECT_EQ(http_get(server.port(), "/").body, "ok");
}

// Lowers the limit of open descriptors, for a while, so that the next
// descriptor made (the lowest free number) is over it.
class DescriptorLimit {
 public:
  DescriptorLimit() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int next = ::dup(0);
    ::close(next);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(next);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { Lift(); }
  void Lift() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(Activation, OtherSocketFailuresCarryTheNumberAndTheSystemsText) {
  Server server;
  server.default_port = 0;
  server.AddBinding();
  {
    DescriptorLimit limit;
    try {
      server.SetActive(true);
      FAIL() << "activation succeeded without descriptors";
    } catch (const BindError&) {
      FAIL() << "reported as a bind failure";
    } catch (const SocketError& error) {
      EXPECT_STREQ(error.what(), "Socket Error # 24\r\nToo many open files");
      EXPECT_EQ(error.LastError, EMFILE);
    }
  }
  EXPECT_FALSE(server.Active());
}

TEST(Accepting, RunningOutOfDescriptorsPausesTheListenerWithoutEndingIt) {
  testing::TestServer server(answer_ok);
  // The client's socket exists before the limit drops; it connects after,
  // so the server's accept finds no descriptor left.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  timeval patience{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  {
    DescriptorLimit limit;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const char request[] = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(client, request, sizeof request - 1, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof request - 1));
    std::this_thread::sleep_for(200ms);  // accept fails meanwhile
    EXPECT_EQ(server.server().ConnectionCount(), 0u);
  }
  std::string received;
  char buffer[4096];
  ssize_t got;
  while ((got = ::recv(client, buffer, sizeof buffer, 0)) > 0) {
    received.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(client);
  EXPECT_EQ(larkspire::testing::parse_response(received).body, "ok");
  EXPECT_EQ(http_get(server.port(), "/").body, "ok");
}

TEST(Deactivation, ClosesASlowClientAndReturnsOnceItsThreadHasEnded) {
  testing::TestServer server(answer_ok);
  ClientSocket slow(server.port());
  slow.send("GET / HTTP/1.1\r\nHost: x\r\n");  // never finished
  ASSERT_TRUE(testing::eventually([&] { return server.server().ConnectionCount() == 1; }));
  server.server().SetActive(false);
  EXPECT_FALSE(server.server().Active());
  EXPECT_EQ(server.server().ConnectionCount(), 0u);
  EXPECT_TRUE(slow.wait_closed(0ms));
  EXPECT_FALSE(accepts_connections(server.port()));
}

TEST(Deactivation, WaitsForAHandlerStillRunning) {
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  testing::TestServer server([&](Connection&, Request&, Response& response) {
    entered = true;
    std::this_thread::sleep_for(300ms);
    response.body = "late";
    finished = true;
  });
  ClientSocket client(server.port());
  client.send("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(testing::eventually([&] { return entered.load(); }));
  server.server().SetActive(false);
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(server.server().ConnectionCount(), 0u);
}

TEST(Deactivation, TheDestructorDeactivates) {
  std::optional<ClientSocket> slow;
  std::uint16_t port = 0;
  {
    testing::TestServer server(answer_ok);
    port = server.port();
    slow.emplace(port);
    slow->send("GET / HTTP/1.1\r\n");
    ASSERT_TRUE(testing::eventually([&] { return server.server().ConnectionCount() == 1; }));
  }
  EXPECT_TRUE(slow->wait_closed(0ms));
  EXPECT_FALSE(accepts_connections(port));
}

TEST(IdleLimit, ASilentClientIsClosed) {
  testing::TestServer server(answer_ok, 200ms);
  ClientSocket silent(server.port());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.wait_closed(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_TRUE(testing::eventually([&] { return server.server().ConnectionCount() == 0; }));

  ClientSocket trickling(server.port());
  trickling.send("GET / HTTP/1.1\r\n");
  EXPECT_TRUE(trickling.wait_closed(5s));
}

TEST(IdleLimit, AClientThatReadsNothingIsClosed) {
  larkspire::testing::TempDir dir;
  auto large = dir.path() / "large.bin";
  std::filesystem::resize_file(dir.write("large.bin", ""), 1u << 30);
  testing::TestServer server(
      [&](Connection&, Request& request, Response& response) {
        if (request.path == "/file") return response.SetFile(large.string());
        response.body.assign(64u << 20, 'x');  // far more than the socket buffers hold
      },
      200ms);
  for (const char* path : {"/text", "/file"}) {
    ClientSocket reader(server.port());
    int small = 4096;
    ::setsockopt(reader.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    reader.send(std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(testing::eventually([&] { return server.server().ConnectionCount() == 1; }));
    EXPECT_TRUE(testing::eventually([&] { return server.server().ConnectionCount() == 0; }, 10s))
        << path;
  }
}

TEST(ReverseLookup, NamesLoopbackAndGivesEmptyTextOtherwise) {
  EXPECT_FALSE(ReverseLookup("127.0.0.1").empty());  // "localhost" from the hosts file
  EXPECT_EQ(ReverseLookup("not an address"), "");
  EXPECT_EQ(ReverseLookup(""), "");
}

TEST(Resources, TenThousandConnectionsLeaveNoDescriptorOrThreadBehind) {
  testing::TestServer server(answer_ok);
  EXPECT_EQ(http_get(server.port(), "/").body, "ok");  // warm up
  ASSERT_TRUE(testing::eventually([&] { return server.server().ConnectionCount() == 0; }));
  auto descriptors = larkspire::testing::open_descriptor_count();
  auto threads = larkspire::testing::thread_count();

  int answered = 0;
  for (int i = 0; i < 10000; ++i) {
    if (i % 3 == 0) {
      // One in three leaves without waiting for the answer.
      ClientSocket gone(server.port());
      gone.send("GET / HTTP/1.1\r\n\r\n");
      continue;
    }
    if (http_get(server.port(), "/").body == "ok") ++answered;
  }
  EXPECT_EQ(answered, 6666);
  // A last whole answer: connections are accepted in order, so the client
  // that left early just before it has been taken in by now.
  EXPECT_EQ(http_get(server.port(), "/").body, "ok");
  EXPECT_TRUE(testing::eventually([&] { return server.server().ConnectionCount() == 0; }, 10s));
  EXPECT_TRUE(testing::eventually(
      [&] { return larkspire::testing::thread_count() <= threads; }, 10s))
      << larkspire::testing::thread_count() << " threads, " << threads << " before";
  EXPECT_EQ(larkspire::testing::open_descriptor_count(), descriptors);
}

}  // namespace
}  // namespace larkspire::http
