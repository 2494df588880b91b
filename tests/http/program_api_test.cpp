// What the program's PHP worker processes use of the server: the accept
// gate and the connection threads' stack size.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/unique_fd.h"
#include "support/test_support.h"
#include "test_server.h"

namespace larkspire::http {
namespace {

using larkspire::testing::ClientSocket;
using larkspire::testing::Eventually;
using larkspire::testing::HttpGet;
using namespace std::chrono_literals;

constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// Activates `server`, set up by the test, on 127.0.0.1 and a port the
// system picks.
std::uint16_t Activate(Server& server) {
  server.server_software = testing::kServerSoftware;
  server.bindings.clear();
  Binding& binding = server.AddBinding();
  binding.address = "127.0.0.1";
  binding.port = 0;
  server.SetActive(true);
  return server.BoundPorts().at(0);
}

// Whether a byte arrives on `client` within `timeout`.
bool Answered(const ClientSocket& client, std::chrono::milliseconds timeout) {
  timeval limit{0, static_cast<suseconds_t>(std::chrono::microseconds(timeout).count())};
  ::setsockopt(client.Fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte = 0;
  return ::recv(client.Fd(), &byte, 1, MSG_PEEK) == 1;
}

TEST(AcceptGate, WhileClosedConnectionsWaitQueuedAndTheWakeLetsThemIn) {
  std::atomic<bool> open{true};
  platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ASSERT_TRUE(wake);
  // "/hold" waits until released, so that its thread finishes (and looks
  // for more work) only once the gate has closed.
  std::mutex mutex;  // guards held and released
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  Server server;
  server.handler = [&](Connection&, Request& request, Response& response) {
    if (request.path == "/hold") {
      std::unique_lock lock(mutex);
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    }
    response.body = "ok";
  };
  server.accept_gate = {[&] { return open.load(); }, wake.Get()};
  const std::uint16_t port = Activate(server);

  ClientSocket holding(port);
  holding.Send("GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return held; }));
  }
  open = false;
  ClientSocket waiting(port);  // the system completes the handshake: queued
  waiting.Send(kGet);
  {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  EXPECT_NE(holding.ReadAll().find("ok"), std::string::npos);
  // Neither the event loop nor the thread that has just finished takes it.
  EXPECT_FALSE(Answered(waiting, 500ms));
  EXPECT_TRUE(Eventually([&] { return server.ConnectionCount() == 0; }));
  EXPECT_FALSE(Answered(waiting, 100ms));

  open = true;
  std::uint64_t one = 1;
  ASSERT_EQ(::write(wake.Get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  const std::string answer = waiting.ReadAll();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  // The wake was read: the descriptor no longer reads as readable.
  EXPECT_TRUE(Eventually([&] {
    std::uint64_t count = 0;
    return ::read(wake.Get(), &count, sizeof count) < 0 && errno == EAGAIN;
  }));
}

// The stack size of the thread calling it.
std::size_t OwnStackBytes() {
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return 0;
  std::size_t size = 0;
  ::pthread_attr_getstacksize(&attributes, &size);
  ::pthread_attr_destroy(&attributes);
  return size;
}

TEST(ConnectionThreads, HaveTheStackSizeAsked) {
  // Larger than the usual default (8 MiB), so that the default cannot pass.
  constexpr std::size_t kAsked = 40u << 20;
  for (std::size_t asked : {kAsked, std::size_t{0}}) {
    std::atomic<std::size_t> seen{0};
    Server server;
    server.handler = [&](Connection&, Request&, Response& response) {
      seen = OwnStackBytes();
      response.body = "ok";
    };
    server.thread_stack_bytes = asked;
    const std::uint16_t port = Activate(server);
    EXPECT_EQ(HttpGet(port, "/").status_code, 200);
    if (asked != 0) {
      EXPECT_GE(seen.load(), kAsked);
    } else {
      EXPECT_GT(seen.load(), 0u);
      EXPECT_LT(seen.load(), kAsked);
    }
  }
}

}  // namespace
}  // namespace larkspire::http
