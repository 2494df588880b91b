// Connection threads: kept for the next connection, never waited for, and
// ended by idleness or deactivation.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "test_server.h"

namespace larkspire::http {
namespace {

using larkspire::testing::ClientSocket;
using larkspire::testing::HttpGet;
using larkspire::testing::ThreadCount;
using testing::OneCpu;
using namespace std::chrono_literals;

// Holds every request for "/hold" until released; answers others at once.
class Gate {
 public:
  void Handle(Request& request, Response& response) {
    if (request.path == "/hold") {
      std::unique_lock lock(mutex_);
      ++held_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    }
    response.body = "ok";
  }
  bool WaitHeld(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return held_ >= count; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  // Guards held_ and open_.
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool open_ = false;
};

TEST(ConnectionThreads, OneAfterAnotherAreServedByTheSameThread) {
  std::mutex mutex;  // guards ids
  std::set<std::thread::id> ids;
  testing::TestServer server([&](Connection&, Request&, Response& response) {
    std::lock_guard lock(mutex);
    ids.insert(std::this_thread::get_id());
    response.body = "ok";
  });
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(HttpGet(server.Port(), "/").body, "ok");
    ASSERT_TRUE(testing::Eventually([&] { return server.HttpServer().ConnectionCount() == 0; }));
    std::this_thread::sleep_for(20ms);  // the thread goes back to waiting
  }
  std::lock_guard lock(mutex);
  EXPECT_LE(ids.size(), 2u);
}

TEST(ConnectionThreads, AConnectionNeverWaitsBehindBusyOnes) {
  Gate gate;
  testing::TestServer server(
      [&](Connection&, Request& request, Response& response) { gate.Handle(request, response); });
  EXPECT_EQ(HttpGet(server.Port(), "/").body, "ok");  // leaves one thread idle
  constexpr int kHeld = 24;
  std::vector<std::thread> clients;
  for (int i = 0; i < kHeld; ++i) {
    clients.emplace_back([&] { EXPECT_EQ(HttpGet(server.Port(), "/hold").body, "ok"); });
  }
  ASSERT_TRUE(gate.WaitHeld(kHeld));
  // Every thread there is serves a held connection; this one gets its own.
  EXPECT_EQ(larkspire::testing::SendRaw(server.Port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, 5s).body,
            "ok");
  gate.Release();
  for (auto& client : clients) client.join();
}

TEST(ConnectionThreads, MoreBlockedConnectionsThanRunningWorkersHoldNoOther) {
  // Workers that sleep while they serve do not count against the bound of
  // running ones: the next connection still gets a worker of its own,
  // whether the others wait in the handler or for a client that sends
  // its body slowly (one that sends its head slowly holds no thread: the
  // event loop reads heads).
  const int blocked = static_cast<int>(kRunnableWorkersPerCpu) + 6;
  for (bool slow_clients : {false, true}) {
    OneCpu one_cpu;
    Gate gate;
    testing::TestServer server(
        [&](Connection&, Request& request, Response& response) { gate.Handle(request, response); });
    std::vector<std::optional<ClientSocket>> held(static_cast<std::size_t>(blocked));
    for (int i = 0; i < blocked; ++i) {
      held[static_cast<std::size_t>(i)].emplace(server.Port());
      held[static_cast<std::size_t>(i)]->Send(
          slow_clients ? "POST /hold HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab"
                       : "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
      if (!slow_clients) {
        ASSERT_TRUE(gate.WaitHeld(i + 1));
      }
    }
    if (slow_clients) std::this_thread::sleep_for(100ms);  // every one is being read
    EXPECT_EQ(larkspire::testing::SendRaw(server.Port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, 5s).body,
              "ok")
        << (slow_clients ? "slow clients" : "blocked handlers");
    gate.Release();
    for (auto& connection : held) {
      if (slow_clients) connection->Send("cd");
      EXPECT_NE(connection->ReadAll().find("ok"), std::string::npos);
    }
  }
}

TEST(ConnectionThreads, EveryBindingAcceptsWhileTheOthersAreBusy) {
  Gate gate;
  Server server;
  server.handler = [&](Connection&, Request& request, Response& response) {
    gate.Handle(request, response);
  };
  for (int i = 0; i < 2; ++i) {
    auto& binding = server.AddBinding();
    binding.address = "127.0.0.1";
    binding.port = 0;
  }
  server.SetActive(true);
  const auto ports = server.BoundPorts();
  ASSERT_EQ(ports.size(), 2u);
  std::vector<std::thread> held;
  for (int round = 0; round < 3; ++round) {
    for (std::uint16_t port : ports) {
      held.emplace_back([port] { EXPECT_EQ(HttpGet(port, "/hold").body, "ok"); });
      ASSERT_TRUE(gate.WaitHeld(static_cast<int>(held.size())));
    }
  }
  for (std::uint16_t port : ports) {
    EXPECT_EQ(larkspire::testing::SendRaw(port, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, 5s).body, "ok")
        << port;
  }
  gate.Release();
  for (auto& client : held) client.join();
  server.SetActive(false);
}

TEST(ConnectionThreads, IdleOnesAreBoundedInNumberAndEndAfterAWhile) {
  Gate gate;
  testing::TestServer server(
      [&](Connection&, Request& request, Response& response) { gate.Handle(request, response); });
  const auto serving = ThreadCount();  // the accept thread, no connection thread yet
  const int held = static_cast<int>(kMaxIdleThreads) + 8;
  std::vector<std::optional<ClientSocket>> clients(static_cast<std::size_t>(held));
  int count = 0;
  for (auto& client : clients) {
    // One at a time, so that the short listen queue never overflows.
    client.emplace(server.Port());
    client->Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(gate.WaitHeld(++count));
  }
  EXPECT_GE(ThreadCount(), serving + static_cast<std::size_t>(held));
  gate.Release();
  for (auto& client : clients) {
    EXPECT_NE(client->ReadAll().find("ok"), std::string::npos);
    client.reset();  // no lingering close to wait out
  }
  ASSERT_TRUE(testing::Eventually([&] { return server.HttpServer().ConnectionCount() == 0; }));
  EXPECT_TRUE(testing::Eventually([&] { return ThreadCount() <= serving + kMaxIdleThreads; }));
  EXPECT_GT(ThreadCount(), serving);  // some wait for the next connection
  EXPECT_TRUE(
      testing::Eventually([&] { return ThreadCount() <= serving; }, kIdleThreadLifetime + 5s));
}

TEST(ConnectionThreads, DeactivationEndsIdleThreads) {
  const auto before = ThreadCount();
  testing::TestServer server(
      [](Connection&, Request&, Response& response) { response.body = "ok"; });
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] { EXPECT_EQ(HttpGet(server.Port(), "/").body, "ok"); });
  }
  for (auto& client : clients) client.join();
  ASSERT_TRUE(testing::Eventually([&] { return server.HttpServer().ConnectionCount() == 0; }));
  EXPECT_GT(ThreadCount(), before + 1);  // the accept thread and at least one idle one
  server.HttpServer().SetActive(false);
  // Joined, so gone at once (the system may take a moment to drop them from /proc).
  EXPECT_TRUE(testing::Eventually([&] { return ThreadCount() <= before; }, 1s));
}

}  // namespace
}  // namespace larkspire::http
