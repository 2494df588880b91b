// The real program's resident memory after a burst: 200 parallel 20 MB
// uploads a script reads, then 200 parallel 20 MB answers of a script. Once
// the burst is over the program is back within 20 MiB of where it was, and
// its PHP worker processes (Debian's engine) do not grow from one burst to
// the next of the same kind.

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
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
using namespace std::chrono_literals;

constexpr int kClients = 200;
constexpr std::size_t kBodyBytes = std::size_t{20} << 20;
constexpr long kBoundKib = 20 * 1024;

long StatusKib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The process's children, and theirs: the zygote and its workers.
std::vector<pid_t> Descendants(pid_t pid) {
  std::vector<pid_t> found;
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  for (pid_t child; children >> child;) {
    found.push_back(child);
    for (pid_t grandchild : Descendants(child)) found.push_back(grandchild);
  }
  return found;
}

// The resident memory of the zygote and the workers.
long ChildrenKib(pid_t pid) {
  long sum = 0;
  for (pid_t child : Descendants(pid)) sum += std::max(StatusKib(child, "VmRSS"), 0L);
  return sum;
}

struct Burst {
  int answered = 0;  // whole answers "200" whose body ended as expected
  std::string first_failure;
};

// kClients connections at once on one thread: each sends `head` and then
// `body_bytes` from one shared block, and reads its answer to the end,
// keeping its status line and last bytes only.
Burst RunBurst(std::uint16_t port, const std::string& head, std::size_t body_bytes,
               const std::string& body_end) {
  struct Client {
    std::unique_ptr<larkspire::testing::ClientSocket> socket;
    std::size_t head_sent = 0;
    std::size_t body_sent = 0;
    std::string start;
    std::string tail;
    bool done = false;
  };
  const std::string block(std::size_t{1} << 20, 'u');
  std::vector<Client> clients(kClients);
  for (auto& client : clients) {
    client.socket = std::make_unique<larkspire::testing::ClientSocket>(port);
  }
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  std::vector<pollfd> fds;
  while (std::chrono::steady_clock::now() < deadline) {
    fds.clear();
    std::vector<Client*> polled;
    for (auto& client : clients) {
      if (client.done) continue;
      const bool sending = client.head_sent < head.size() || client.body_sent < body_bytes;
      fds.push_back({client.socket->Fd(), static_cast<short>(sending ? POLLOUT : POLLIN), 0});
      polled.push_back(&client);
    }
    if (fds.empty()) break;
    if (::poll(fds.data(), fds.size(), 1000) < 0) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Client& client = *polled[i];
      if (fds[i].events == POLLOUT) {
        std::string_view rest;
        if (client.head_sent < head.size()) {
          rest = std::string_view(head).substr(client.head_sent);
        } else {
          rest = std::string_view(block).substr(
              0, std::min(block.size(), body_bytes - client.body_sent));
        }
        const ssize_t sent =
            ::send(client.socket->Fd(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
          if (errno != EAGAIN) {
            client.done = true;
            client.start = "send failed";
          }
          continue;
        }
        if (client.head_sent < head.size()) {
          client.head_sent += static_cast<std::size_t>(sent);
        } else {
          client.body_sent += static_cast<std::size_t>(sent);
        }
        continue;
      }
      char buffer[1 << 16];
      const ssize_t got = ::recv(client.socket->Fd(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (got < 0 && errno == EAGAIN) continue;
      if (got <= 0) {
        client.done = true;
        continue;
      }
      const std::string_view piece(buffer, static_cast<std::size_t>(got));
      if (client.start.size() < 64) client.start.append(piece.substr(0, 64));
      client.tail.append(piece);
      if (client.tail.size() > 64) client.tail.erase(0, client.tail.size() - 64);
    }
  }
  Burst burst;
  for (const auto& client : clients) {
    if (client.done && client.start.starts_with("HTTP/1.1 200 ") && client.tail.ends_with(body_end)) {
      ++burst.answered;
    } else if (burst.first_failure.empty()) {
      burst.first_failure = client.start + " ... " + client.tail;
    }
  }
  return burst;
}

TEST(MemoryBurst, ResidentMemoryComesBackAfterParallelUploadsAndLargeAnswers) {
  larkspire::testing::TempDir dir;
  // Reads the body in pieces, as an upload handler that stores or hashes
  // it would; the answer is the count of bytes.
  dir.Write("site/upload.php",
            "<?php $in = fopen('php://input', 'rb'); $n = 0; $h = hash_init('crc32b');\n"
            "while (!feof($in)) { $piece = fread($in, 65536); $n += strlen($piece);\n"
            "hash_update($h, $piece); }\necho 'read ', $n;");
  dir.Write("site/large.php",
            "<?php $mib = str_repeat('a', 1 << 20); for ($i = 0; $i < 20; $i++) echo $mib;\n"
            "echo 'end';");
  const std::uint16_t port = FreePort();
  dir.Write("larkspire.ini", "[default]\nporta=" + std::to_string(port) +
                                 "\nroot=site\nlog=off\nphp.post_max_size=64M\n");
  larkspire::testing::InstallProgram(dir.Path());
  larkspire::testing::ProgramRun run(dir.Path() / "larkspire", dir.Path());
  ASSERT_NE(run.WaitForLine(10s), "") << run.Stderr();
  const pid_t pid = run.Pid();

  // The engine and every worker started and past their first request.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(HttpGet(port, "/upload.php").body, "read 0");
  std::this_thread::sleep_for(1s);
  const long before = StatusKib(pid, "VmRSS");
  ASSERT_GT(before, 0);
  const long children_before = ChildrenKib(pid);

  const std::string upload_head =
      "POST /upload.php HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: "
      "application/octet-stream\r\nContent-Length: " +
      std::to_string(kBodyBytes) + "\r\n\r\n";
  const std::string answer_head =
      "GET /large.php HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  const struct {
    const char* what;
    const std::string& head;
    std::size_t body_bytes;
    std::string body_end;
    bool again;  // the same as the burst before
  } bursts[] = {
      {"uploads", upload_head, kBodyBytes, "read " + std::to_string(kBodyBytes), false},
      {"uploads again", upload_head, kBodyBytes, "read " + std::to_string(kBodyBytes), true},
      {"large answers", answer_head, 0, "aaaaend", false},
      {"large answers again", answer_head, 0, "aaaaend", true},
  };
  long workers_before = 0;
  for (const auto& b : bursts) {
    SCOPED_TRACE(b.what);
    const Burst burst = RunBurst(port, b.head, b.body_bytes, b.body_end);
    EXPECT_EQ(burst.answered, kClients) << burst.first_failure;
    const long peak = StatusKib(pid, "VmRSS");
    // Idle connection threads end within seconds, and what they held goes
    // with them: the figure is read once it has stopped falling (no more
    // than 1 MiB in half a second). The bound on the wait is for liveness
    // only.
    long after = peak;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(500ms);
      const long now = StatusKib(pid, "VmRSS");
      const bool settled = after - now < 1024;
      after = now;
      if (settled && std::chrono::steady_clock::now() > until - 25s) break;
    }
    const auto descendants = Descendants(pid);
    const long workers = ChildrenKib(pid);
    std::printf("%s: program %ld kB before, %ld kB right after, %ld kB settled; %zu child "
                "processes %ld kB in all (%ld kB before the first burst)\n",
                b.what, before, peak, after, descendants.size(), workers, children_before);
    EXPECT_LE(after - before, kBoundKib) << "kB above the start";
    // The workers keep what one such request needs, not what each burst
    // adds.
    if (b.again) {
      EXPECT_LE(workers - workers_before, kBoundKib) << "kB the workers added";
    }
    workers_before = workers;
  }
  run.Signal(SIGTERM);
  EXPECT_EQ(run.WaitExit(20s), std::optional<int>(0));
}

}  // namespace
}  // namespace larkspire::reliability
