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

using larkspire::testing::AcceptsConnections;
using larkspire::testing::ClientSocket;
using larkspire::testing::FreePort;
using larkspire::testing::HttpGet;
using larkspire::testing::PortIsFree;
using namespace std::chrono_literals;

void AnswerOk(Connection&, Request&, Response& response) {
  response.body = "ok";
}

// The port is the default modulo 65536: -1 gives 65535, 65536 + 8080 gives 8080 and -65536 + 443
// gives 443. Nothing is rejected, and the server need not be active for a binding to be added.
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
  std::uint16_t port = FreePort();
  Server server;
  server.handler = AnswerOk;
  // 0x30000 is three times 65536, so the low sixteen bits are exactly the free port.
  server.default_port = 0x30000 + port;
  server.AddBinding();
  server.SetActive(true);
  EXPECT_EQ(server.BoundPorts(), std::vector<std::uint16_t>{port});
  EXPECT_EQ(HttpGet(port, "/").body, "ok");
}

TEST(Activation, WithoutBindingsListensOnTheDefaultPort) {
  std::uint16_t port = FreePort();
  Server server;
  server.handler = AnswerOk;
  server.default_port = port;
  server.SetActive(true);
  // Activation added this binding itself, and it stays in the list afterwards.
  ASSERT_EQ(server.bindings.size(), 1u);
  EXPECT_EQ(server.bindings[0].address, "");
  EXPECT_EQ(server.BoundPorts(), std::vector<std::uint16_t>{port});
  EXPECT_EQ(HttpGet(port, "/").body, "ok");
}

TEST(Activation, APortInUseFailsWithTheBindTextAndLeavesNothingOpen) {
  const std::uint16_t taken_port = FreePort();
  larkspire::testing::PortHolder taken(taken_port);
  std::uint16_t first = FreePort();
  Server server;
  server.default_port = first;
  server.AddBinding();
  // A binding takes the default port at the moment it is added, so changing the default in between
  // gives the first a free port and the second the taken one.
  server.default_port = taken_port;
  server.AddBinding();
  // Counted after the holder has opened its socket and before activation, so any difference later
  // comes from the failed attempt.
  auto descriptors = larkspire::testing::OpenDescriptorCount();
  try {
    server.SetActive(true);
    FAIL() << "activation succeeded on a port in use";
  } catch (const BindError& error) {
    EXPECT_STREQ(error.what(), "Could not bind socket. Address and port are already in use.");
    EXPECT_EQ(error.last_error, EADDRINUSE);
  }
  EXPECT_FALSE(server.Active());
  // The first binding had succeeded when the second failed; a failed activation must give back
  // everything it opened, not only the socket that failed.
  EXPECT_TRUE(server.BoundPorts().empty());
  EXPECT_EQ(larkspire::testing::OpenDescriptorCount(), descriptors);
  EXPECT_TRUE(PortIsFree(first));  // the first binding was closed again

  // Once the port is free again the same bindings activate.
  server.bindings[1].port = FreePort();
  // No reset is needed after the failure: correcting the binding is enough to activate the same
  // server.
  server.SetActive(true);
  EXPECT_TRUE(server.Active());
  EXPECT_EQ(server.BoundPorts().size(), 2u);
}

TEST(Activation, TheSamePortBindsAgainRightAfterServing) {
  // The server closes first, so its side of each connection stays on the
  // port for a while after it ended.
  Server server;
  server.handler = AnswerOk;
  server.default_port = FreePort();
  server.AddBinding();
  // The binding outlives deactivation, so each round asks for the same port again.
  for (int round = 0; round < 3; ++round) {
    ASSERT_NO_THROW(server.SetActive(true)) << "round " << round;
    EXPECT_EQ(HttpGet(server.bindings[0].port, "/").body, "ok");
    server.SetActive(false);
  }
}

TEST(Activation, AnAddressThatIsNotLocalCannotBeBound) {
  Server server;
  // Port 0 lets the system choose, so only the address can be at fault. The expected message shows
  // the 0 as it was configured.
  server.default_port = 0;
  // This address is from a range reserved for documentation, so a machine normally does not have
  // it; one that does skips the test.
  server.AddBinding().address = "192.0.2.1";
  try {
    server.SetActive(true);
    GTEST_SKIP() << "192.0.2.1 is an address of this machine";
  } catch (const BindError& error) {
    EXPECT_EQ(error.last_error, EADDRNOTAVAIL);
    EXPECT_STREQ(error.what(), "Could not listen on 192.0.2.1 port 0: address not available.");
  }
  EXPECT_FALSE(server.Active());
}

// Every bind failure but the address in use says what it is, and where.
TEST(Activation, ABindFailureNamesItsCauseAndThePort) {
  const struct {
    int error_number;
    const char* address;
    std::uint16_t port;
    const char* text;
  } cases[] = {
      {EADDRINUSE, "", 8080, "Could not bind socket. Address and port are already in use."},
      {EADDRINUSE, "127.0.0.1", 8080,
       "Could not bind socket. Address and port are already in use."},
      {EACCES, "", 80, "Could not listen on port 80: permission denied."},
      {EPERM, "", 80, "Could not listen on port 80: permission denied."},
      {EADDRNOTAVAIL, "192.0.2.1", 8080,
       "Could not listen on 192.0.2.1 port 8080: address not available."},
      // Any other cause: the system's text, its first letter lowered.
      {ENOBUFS, "", 8080, "Could not listen on port 8080: no buffer space available."},
  };
  for (const auto& c : cases) {
    const BindError error(c.error_number, c.address, c.port);
    EXPECT_STREQ(error.what(), c.text) << c.error_number;
    EXPECT_EQ(error.last_error, c.error_number);
  }
}

// A socket connected to [::1]:port, or -1 when the connection fails.
int ConnectIpv6Loopback(std::uint16_t port) {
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
  // The caller owns the descriptor and has to close it; on failure it has already been closed
  // here.
  return fd;
}

// Whether this machine can listen on the IPv6 loopback address at all.
bool HasIpv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The port stays 0, so any free one will do and a busy port cannot be mistaken for missing IPv6.
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  // Making the socket is not proof enough: a system may offer IPv6 sockets while no loopback
  // address is set up, which only bind shows.
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

TEST(IPv6, ABindingOnEveryAddressServesIPv6PeersOnTheSamePort) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 on this machine";
  std::mutex mutex;  // guards seen
  std::vector<std::string> seen;
  Server server;
  server.handler = [&](Connection& connection, Request& request,
                            Response& response) {
    std::lock_guard lock(mutex);
    seen.push_back(request.peer_address + " " + connection.PeerIP() + " " +
                   std::to_string(connection.LocalPort()));
    response.body = "ok";
  };
  server.default_port = 0;
  server.AddBinding();
  server.SetActive(true);
  // The configured port is 0, so the real number has to be asked for. Both address families must
  // answer on this one number.
  const std::uint16_t port = server.BoundPorts().at(0);

  int fd = ConnectIpv6Loopback(port);
  ASSERT_GE(fd, 0) << "no IPv6 listener on port " << port;
  const std::string request = "GET / HTTP/1.1\r\nHost: [::1]:" + std::to_string(port) + "\r\n\r\n";
  // MSG_NOSIGNAL turns writing to a closed connection into an error; otherwise SIGPIPE would end
  // the whole test program.
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string received;
  char buffer[4096];
  ssize_t got;
  while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  EXPECT_EQ(larkspire::testing::ParseResponse(received).body, "ok");
  EXPECT_EQ(HttpGet(port, "/").body, "ok");  // and IPv4 as before

  std::lock_guard lock(mutex);
  // The IPv6 request was answered in full before the IPv4 one was sent, so the order of the two
  // entries is fixed.
  ASSERT_EQ(seen.size(), 2u);
  // The address as text, without brackets, for the request and the connection.
  EXPECT_EQ(seen[0], "::1 ::1 " + std::to_string(port));
  EXPECT_EQ(seen[1], "127.0.0.1 127.0.0.1 " + std::to_string(port));
}

TEST(IPv6, ABindingOnOneIPv4AddressTakesNoIPv6Port) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 on this machine";
  testing::TestServer server(AnswerOk);  // 127.0.0.1
  EXPECT_EQ(ConnectIpv6Loopback(server.Port()), -1);
  EXPECT_EQ(HttpGet(server.Port(), "/").body, "ok");
}

// Lowers the limit of open descriptors, for a while, so that the next
// descriptor made (the lowest free number) is over it.
class DescriptorLimit {
 public:
  DescriptorLimit() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // dup returns the lowest free number, which is the one the next descriptor would get. It is
    // closed at once, as only the number is wanted.
    int next = ::dup(0);
    ::close(next);
    rlimit lowered = saved_;
    // The limit is one above the highest number allowed: if next is 9, then 0 to 8 stay usable and
    // 9 is refused. Descriptors already open keep working. Only the soft limit is lowered, so it
    // can be raised again without privileges.
    lowered.rlim_cur = static_cast<rlim_t>(next);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  // Restores the limit also when a check returns early or an exception leaves the scope.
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
    // Held in a scope of its own so that descriptors are available again for the check after it.
    DescriptorLimit limit;
    try {
      server.SetActive(true);
      FAIL() << "activation succeeded without descriptors";
    } catch (const BindError&) {
      FAIL() << "reported as a bind failure";
    } catch (const SocketError& error) {
      // 24 is EMFILE on Linux. The text is the number, a line break and the system's own wording,
      // unlike the sentences of a bind failure.
      EXPECT_STREQ(error.what(), "Socket Error # 24\r\nToo many open files");
      EXPECT_EQ(error.last_error, EMFILE);
    }
  }
  EXPECT_FALSE(server.Active());
}

TEST(Accepting, RunningOutOfDescriptorsPausesTheListenerWithoutEndingIt) {
  testing::TestServer server(AnswerOk);
  // The client's socket exists before the limit drops; it connects after,
  // so the server's accept finds no descriptor left.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // Receiving gives up after ten seconds, so a connection that is never served fails the test and
  // does not hang it.
  timeval patience{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  {
    DescriptorLimit limit;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This succeeds although the server cannot accept: the system completes the connection and
    // keeps it in the listener's queue.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const char request[] = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    // One less than the array's size, to leave out the terminating zero.
    ASSERT_EQ(::send(client, request, sizeof request - 1, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof request - 1));
    std::this_thread::sleep_for(200ms);  // accept fails meanwhile
    // The connection is still waiting in the queue, so the server does not count it.
    EXPECT_EQ(server.HttpServer().ConnectionCount(), 0u);
  }
  std::string received;
  char buffer[4096];
  ssize_t got;
  // The limit is back by now, so the listener must pick up the waiting connection by itself; the
  // loop ends when the server closes after its answer.
  while ((got = ::recv(client, buffer, sizeof buffer, 0)) > 0) {
    received.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(client);
  EXPECT_EQ(larkspire::testing::ParseResponse(received).body, "ok");
  // A new client is served too, which shows that the listener went on beyond the one that was
  // waiting.
  EXPECT_EQ(HttpGet(server.Port(), "/").body, "ok");
}

TEST(Deactivation, ClosesASlowClientAndReturnsOnceItsThreadHasEnded) {
  // A head never finished is the event loop's; a body never finished holds
  // a connection thread, which is aborted.
  for (const char* unfinished :
       {"GET / HTTP/1.1\r\nHost: x\r\n", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nab"}) {
    SCOPED_TRACE(unfinished);
    testing::TestServer server(AnswerOk);
    ClientSocket slow(server.Port());
    slow.Send(unfinished);
    ASSERT_TRUE(testing::Eventually([&] { return server.HttpServer().ConnectionCount() == 1; }));
    server.HttpServer().SetActive(false);
    EXPECT_FALSE(server.HttpServer().Active());
    EXPECT_EQ(server.HttpServer().ConnectionCount(), 0u);
    EXPECT_TRUE(slow.WaitClosed(0ms));
    EXPECT_FALSE(AcceptsConnections(server.Port()));
  }
}

TEST(Deactivation, WaitsForAHandlerStillRunning) {
  // Atomic because the handler sets the flags on a server thread while the test reads them on its
  // own.
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  testing::TestServer server([&](Connection&, Request&, Response& response) {
    entered = true;
    std::this_thread::sleep_for(300ms);
    response.body = "late";
    finished = true;
  });
  ClientSocket client(server.Port());
  client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(testing::Eventually([&] { return entered.load(); }));
  // Called while the handler is in its 300 ms sleep. finished is set as the handler's last step,
  // so finding it true right afterwards shows that SetActive waited.
  server.HttpServer().SetActive(false);
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(server.HttpServer().ConnectionCount(), 0u);
}

TEST(Deactivation, TheDestructorDeactivates) {
  // Declared outside the block so that the client outlives the server and can see its end;
  // optional because the port is known only once the server runs.
  std::optional<ClientSocket> slow;
  std::uint16_t port = 0;
  {
    testing::TestServer server(AnswerOk);
    port = server.Port();
    slow.emplace(port);
    slow->Send("GET / HTTP/1.1\r\nHost: h\r\n");
    ASSERT_TRUE(testing::Eventually([&] { return server.HttpServer().ConnectionCount() == 1; }));
  }
  EXPECT_TRUE(slow->WaitClosed(0ms));
  EXPECT_FALSE(AcceptsConnections(port));
}

TEST(IdleLimit, ASilentClientIsClosed) {
  testing::TestServer server(AnswerOk, 200ms);
  ClientSocket silent(server.Port());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.WaitClosed(5s));
  // The clock starts only after the connection was made, so slightly less than the 200 ms limit
  // may be measured; 150 ms leaves room for that while still ruling out an immediate close.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_TRUE(testing::Eventually([&] { return server.HttpServer().ConnectionCount() == 0; }));

  ClientSocket trickling(server.Port());
  // Having sent something does not exempt a client: once it falls silent in the middle of the
  // headers, the limit applies again.
  trickling.Send("GET / HTTP/1.1\r\nHost: h\r\n");
  EXPECT_TRUE(trickling.WaitClosed(5s));
}

TEST(IdleLimit, AClientThatReadsNothingIsClosed) {
  larkspire::testing::TempDir dir;
  auto large = dir.Path() / "large.bin";
  // Growing an empty file gives it 1 GiB in size without writing that much data.
  std::filesystem::resize_file(dir.Write("large.bin", ""), 1u << 30);
  testing::TestServer server(
      [&](Connection&, Request& request, Response& response) {
        // Text and file bodies are tried separately, and the idle limit must end a stalled send in
        // both cases.
        if (request.path == "/file") return response.SetFile(large.string());
        response.body.assign(64u << 20, 'x');  // far more than the socket buffers hold
      },
      200ms);
  for (const char* path : {"/text", "/file"}) {
    ClientSocket reader(server.Port());
    // A small receive buffer fills quickly, so the server's sending soon comes to a standstill.
    int small = 4096;
    ::setsockopt(reader.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    reader.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    // A count of 1 has to be seen first; otherwise the 0 awaited next could just mean that the
    // client had not been accepted yet.
    ASSERT_TRUE(testing::Eventually([&] { return server.HttpServer().ConnectionCount() == 1; }));
    EXPECT_TRUE(testing::Eventually([&] { return server.HttpServer().ConnectionCount() == 0; }, 10s))
        << path;
  }
}

// Text that is no address gives an empty name and does not throw, so callers need no check of
// their own beforehand.
TEST(ReverseLookup, NamesLoopbackAndGivesEmptyTextOtherwise) {
  EXPECT_FALSE(ReverseLookup("127.0.0.1").empty());  // "localhost" from the hosts file
  EXPECT_EQ(ReverseLookup("not an address"), "");
  EXPECT_EQ(ReverseLookup(""), "");
}

TEST(Resources, TenThousandConnectionsLeaveNoDescriptorOrThreadBehind) {
  testing::TestServer server(AnswerOk);
  // Whatever is made on first use exists after this request, so it belongs to the counts taken as
  // the baseline and is not mistaken for a leak.
  EXPECT_EQ(HttpGet(server.Port(), "/").body, "ok");  // warm up
  // The first connection must be gone before counting, or its descriptor and thread would raise
  // the baseline and hide a leak.
  ASSERT_TRUE(testing::Eventually([&] { return server.HttpServer().ConnectionCount() == 0; }));
  auto descriptors = larkspire::testing::OpenDescriptorCount();
  auto threads = larkspire::testing::ThreadCount();

  int answered = 0;
  for (int i = 0; i < 10000; ++i) {
    if (i % 3 == 0) {
      // One in three leaves without waiting for the answer.
      ClientSocket gone(server.Port());
      // The socket is closed when this block ends, which may be before, during or after the
      // server's answer.
      gone.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      continue;
    }
    if (HttpGet(server.Port(), "/").body == "ok") ++answered;
  }
  // Of the indexes 0 to 9999, 3334 are divisible by 3, which leaves 6666 clients that wait for
  // their answer.
  EXPECT_EQ(answered, 6666);
  // A last whole answer: connections are accepted in order, so the client
  // that left early just before it has been taken in by now.
  EXPECT_EQ(HttpGet(server.Port(), "/").body, "ok");
  EXPECT_TRUE(testing::Eventually([&] { return server.HttpServer().ConnectionCount() == 0; }, 10s));
  // A thread may end a little after its connection is no longer counted, so this waits too. Fewer
  // threads than before are fine, only more would be a leak.
  EXPECT_TRUE(testing::Eventually(
      [&] { return larkspire::testing::ThreadCount() <= threads; }, 10s))
      << larkspire::testing::ThreadCount() << " threads, " << threads << " before";
  // Compared only after connections and threads have drained, and exactly, so that even one
  // descriptor left open shows.
  EXPECT_EQ(larkspire::testing::OpenDescriptorCount(), descriptors);
}

}  // namespace
}  // namespace larkspire::http
