// The real program, once per engine build, under a flood of requests whose
// clients leave while they wait: none of their scripts starts, each is
// logged as its client's close, the flood drains in seconds, and the
// program serves on.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"
#include "support/test_support.h"

namespace larkspire::reliability {
namespace {

using larkspire::testing::FreePort;
using larkspire::testing::HttpGet;
using larkspire::testing::InstallProgram;
using larkspire::testing::ProgramRun;
using larkspire::testing::TempDir;
using namespace std::chrono_literals;

constexpr std::size_t kClients = 5000;

// Connects to the loopback port, sends `request` whole and closes at once,
// without reading; false when the connection was not made. Corked, so that
// the request and the close arrive in one segment: the request never
// reaches the server before its client has left (a script started in
// between would not have waited).
bool SendAndLeave(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  const bool sent = connected && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                                     static_cast<ssize_t>(request.size());
  ::close(fd);
  return sent;
}

std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// The threads of process `pid` (its /proc status line); 0 when unread.
std::size_t ThreadsOf(pid_t pid) {
  const std::string status =
      larkspire::testing::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\nThreads:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 9));
}

TEST(AbandonedRequests, AFloodOfLeftRequestsNeverRunsAndDrainsInSeconds) {
  TempDir dir;
  // Each run of the script leaves one byte in `started`.
  dir.Write("site/slow.php", "<?php file_put_contents('" + (dir.Path() / "started").string() +
                                 "', 'x', FILE_APPEND); sleep(10); echo 'slow';");
  dir.Write("site/hold.php", "<?php sleep(3); echo 'held';");
  dir.Write("site/hello.php", "<?php echo 'hello ', 6 * 7;");
  const std::uint16_t port = FreePort();
  dir.Write("larkspire.ini",
            "[default]\nporta=" + std::to_string(port) + "\nroot=site\nlog=on\nworkers=2\n");
  auto run = std::make_unique<ProgramRun>(InstallProgram(dir.Path()), dir.Path());
  ASSERT_NE(run->WaitForLine(10s), "") << run->Stderr();
  const std::size_t threads_before = ThreadsOf(run->Pid());

  // Two clients that stay hold both workers of Debian's engine: the flood
  // then waits for them, in the program.
  std::vector<std::unique_ptr<larkspire::testing::ClientSocket>> holders;
  for (int i = 0; i < 2; ++i) {
    holders.push_back(std::make_unique<larkspire::testing::ClientSocket>(port));
    holders.back()->Send("GET /hold.php HTTP/1.1\r\nHost: localhost\r\n\r\n");
  }
  std::this_thread::sleep_for(300ms);

  const std::string request = "GET /slow.php HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::atomic<std::size_t> sent{0};
  std::vector<std::thread> senders;
  constexpr std::size_t kSenders = 8;
  for (std::size_t s = 0; s < kSenders; ++s) {
    senders.emplace_back([&] {
      for (std::size_t i = 0; i < kClients / kSenders; ++i) {
        if (SendAndLeave(port, request)) ++sent;
      }
    });
  }
  for (auto& sender : senders) sender.join();
  ASSERT_EQ(sent.load(), kClients);
  const auto left = std::chrono::steady_clock::now();
  // While they wait, none holds a thread of its own.
  const std::size_t threads_waiting = ThreadsOf(run->Pid());
  RecordProperty("threads_before", std::to_string(threads_before));
  RecordProperty("threads_waiting", std::to_string(threads_waiting));
  EXPECT_LT(threads_waiting, threads_before + 200);

  // Scripts are taken in order of arrival: once a later one is answered,
  // every left request before it has been dealt with.
  auto later = HttpGet(port, "/hello.php");
  const auto drained = std::chrono::steady_clock::now() - left;
  RecordProperty(
      "drained_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(drained).count()));
  EXPECT_EQ(later.body, "hello 42") << later.raw;
  EXPECT_LT(drained, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(drained).count()
                          << " ms";
  std::error_code missing;
  const auto started = std::filesystem::file_size(dir.Path() / "started", missing);
  EXPECT_EQ(missing ? 0 : started, 0u) << "scripts started for clients that had left";
  // Each is told to the request log as its client's close.
  EXPECT_TRUE(larkspire::testing::Eventually(
      [&] { return CountOf(run->Stderr(), " [499]: GET /slow.php") == kClients; }, 10s))
      << CountOf(run->Stderr(), " [499]: GET /slow.php") << " of " << kClients;
  EXPECT_EQ(CountOf(run->Stderr(), "[200]: GET /slow.php"), 0u);
  for (auto& holder : holders) {
    EXPECT_EQ(larkspire::testing::ParseResponse(holder->ReadAll(10s)).body, "held");
  }

  run->Signal(SIGTERM);
  EXPECT_EQ(run->WaitExit(10s), std::optional<int>(0));
}

}  // namespace
}  // namespace larkspire::reliability
