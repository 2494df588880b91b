// Clients that take their answers slowly, or send their heads slowly: an
// answer the socket does not take at once is finished by the event loop,
// without a thread per client, and arrives whole; a head that trickles in
// holds no thread, and is closed at the header limit.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/file_request.h"
#include "support/test_support.h"
#include "test_server.h"

namespace larkspire::http {
namespace {

using larkspire::testing::ClientSocket;
using larkspire::testing::ThreadCount;
using namespace std::chrono_literals;

// Far more than the socket buffers of a connection hold, even on loopback.
constexpr std::size_t kLargeSize = 8u << 20;

// Bytes that differ from one position to the next, so that a byte lost or
// sent twice shows.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  return bytes;
}

// A site with a large answer from memory ("/text"), the same bytes as a
// file ("/file"), and "ok" for anything else; counts the answers written.
class LargeAnswers {
 public:
  LargeAnswers() : bytes_(Pattern(kLargeSize)), file_(dir_.Write("large.bin", bytes_)) {}

  void Handle(Request& request, Response& response) {
    if (request.path == "/text") {
      response.body_stream = std::make_unique<ReadOnlyMemoryStream>(bytes_);
    } else if (request.path == "/file") {
      response.SetFile(file_.string(), FileRequestOf(request));
    } else {
      response.body = "ok";
    }
  }
  void Answered(const Request& request, int status) {
    std::lock_guard lock(mutex_);
    ++answered_[request.path + " " + std::to_string(status)];
  }
  std::map<std::string, int> AnsweredSoFar() {
    std::lock_guard lock(mutex_);
    return answered_;
  }

  const std::string& Bytes() const { return bytes_; }
  const std::filesystem::path& File() const { return file_; }

 private:
  larkspire::testing::TempDir dir_;
  std::string bytes_;
  std::filesystem::path file_;
  std::mutex mutex_;  // guards answered_
  std::map<std::string, int> answered_;
};

// A client that has sent `request` and reads nothing yet; with a socket
// that takes little at a time when `small_buffer` (which makes reading the
// rest slow as well).
std::unique_ptr<ClientSocket> SlowClient(std::uint16_t port, std::string_view request,
                                         bool small_buffer = false) {
  auto client = std::make_unique<ClientSocket>(port);
  if (small_buffer) {
    int small = 4096;
    ::setsockopt(client->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  client->Send(request);
  return client;
}

// Whether a byte of the answer has arrived within `timeout`.
bool AnswerBegun(const ClientSocket& client, std::chrono::milliseconds timeout) {
  pollfd waiting{client.Fd(), POLLIN, 0};
  return ::poll(&waiting, 1, static_cast<int>(timeout.count())) == 1;
}

TEST(SlowReaders, HoldNoThreadWhileTheirAnswersAreWrittenOrTheirConnectionsLinger) {
  // On one CPU the server runs one worker at a time; before, every client
  // that read slowly or sent more than was read kept a worker of its own.
  testing::OneCpu one_cpu;
  LargeAnswers site;
  testing::TestServer server(
      [&](Connection&, Request& request, Response& response) { site.Handle(request, response); });
  ASSERT_EQ(larkspire::testing::HttpGet(server.Port(), "/").body, "ok");
  ASSERT_TRUE(testing::Eventually([&] { return server.HttpServer().ConnectionCount() == 0; }));
  const std::size_t threads = ThreadCount();  // the event loop and the worker that served

  constexpr int kPerKind = 50;
  const std::string requests[] = {
      "GET /text HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /file HTTP/1.1\r\nHost: h\r\n\r\n",
      // Sends more than its request, so its connection closes lingering.
      "GET / HTTP/1.1\r\nHost: h\r\n\r\n" + std::string(4096, 'j'),
  };
  std::vector<std::unique_ptr<ClientSocket>> clients;
  for (const auto& request : requests) {
    for (int i = 0; i < kPerKind; ++i) clients.push_back(SlowClient(server.Port(), request, true));
  }
  for (const auto& client : clients) ASSERT_TRUE(AnswerBegun(*client, 10s));
  // The slow readers' answers are still being written (the lingering ones
  // may have ended by now).
  EXPECT_GE(server.HttpServer().ConnectionCount(), 2u * kPerKind);
  EXPECT_LE(ThreadCount(), threads + 4) << clients.size() << " clients";

  clients.clear();  // gone without reading on: each connection fails and closes
  EXPECT_TRUE(testing::Eventually([&] { return server.HttpServer().ConnectionCount() == 0; }, 10s))
      << server.HttpServer().ConnectionCount() << " left open";
}

// The event loop's thread: the one the server's activation started.
std::optional<pid_t> NewThread(const std::set<pid_t>& before) {
  std::optional<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t id = std::stoi(entry.path().filename().string());
    if (before.contains(id)) continue;
    if (found) return std::nullopt;  // more than one
    found = id;
  }
  return found;
}

std::set<pid_t> Threads() {
  std::set<pid_t> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(std::stoi(entry.path().filename().string()));
  }
  return ids;
}

// How often a thread of this process has gone to sleep so far.
long SleepsOf(pid_t thread) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
  }
  return -1;
}

TEST(SlowReaders, TheEventLoopSleepsWhileEveryServingWorkerIsBlocked) {
  // Before, the loop woke every 5 ms to read the CPU clocks of workers
  // that slept, for as long as they slept.
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  Server server;
  server.handler = [&](Connection&, Request&, Response& response) {
    entered = true;
    while (!release) std::this_thread::sleep_for(10ms);
    response.body = "late";
  };
  auto& binding = server.AddBinding();
  binding.address = "127.0.0.1";
  binding.port = 0;
  const auto before = Threads();
  server.SetActive(true);
  const auto loop = NewThread(before);
  ASSERT_TRUE(loop.has_value());

  std::thread client([&] {
    EXPECT_EQ(larkspire::testing::HttpGet(server.BoundPorts().front(), "/").body, "late");
  });
  ASSERT_TRUE(testing::Eventually([&] { return entered.load(); }));
  std::this_thread::sleep_for(100ms);  // the loop has seen the worker blocked
  const long sleeps = SleepsOf(*loop);
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(SleepsOf(*loop) - sleeps, 10);  // a look every 5 ms would be 100
  release = true;
  client.join();
  server.SetActive(false);
}

// Reads what arrives until the server closes, slowly at first; none when
// the server neither sends nor closes for 20 s.
std::optional<std::string> ReadSlowlyToTheEnd(ClientSocket& client) {
  std::string received;
  char buffer[65536];
  for (int round = 0;; ++round) {
    pollfd waiting{client.Fd(), POLLIN, 0};
    if (::poll(&waiting, 1, 20000) != 1) return std::nullopt;
    ssize_t got = ::recv(client.Fd(), buffer, round < 20 ? 512 : sizeof buffer, 0);
    if (got <= 0) return received;
    received.append(buffer, static_cast<std::size_t>(got));
    if (round < 20) std::this_thread::sleep_for(10ms);
  }
}

TEST(EventLoopWriting, AnswersHandedOverArriveWholeAndAreToldOnce) {
  LargeAnswers site;
  Server server;
  server.handler = [&](Connection&, Request& request, Response& response) {
    site.Handle(request, response);
  };
  server.on_answered = [&](const Connection&, const Request& request, int status) {
    site.Answered(request, status);
  };
  auto& binding = server.AddBinding();
  binding.address = "127.0.0.1";
  binding.port = 0;
  server.SetActive(true);
  const std::uint16_t port = server.BoundPorts().front();
  const std::string& bytes = site.Bytes();

  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET /text HTTP/1.1\r\nHost: h\r\n\r\n", 200, bytes},
      {"GET /file HTTP/1.1\r\nHost: h\r\n\r\n", 200, bytes},
      {"GET /file HTTP/1.1\r\nHost: h\r\nRange: bytes=1000-7000000\r\n\r\n", 206,
       bytes.substr(1000, 7000000 - 1000 + 1)},
      {"HEAD /file HTTP/1.1\r\nHost: h\r\n\r\n", 200, ""},
      // More than the request: the close lingers once the answer is out.
      {"GET /text HTTP/1.1\r\nHost: h\r\n\r\n" + std::string(8192, 'j'), 200, bytes},
  };
  constexpr int kPerCase = 6;
  std::vector<std::thread> clients;
  for (const auto& one : cases) {
    for (int i = 0; i < kPerCase; ++i) {
      clients.emplace_back([&] {
        auto client = SlowClient(port, one.request);
        std::this_thread::sleep_for(200ms);  // the socket buffers fill meanwhile
        const auto received = ReadSlowlyToTheEnd(*client);
        ASSERT_TRUE(received.has_value()) << "no end: " << one.request.substr(0, 40);
        const auto response = larkspire::testing::ParseResponse(*received);
        EXPECT_EQ(response.status_code, one.status) << one.request.substr(0, 40);
        EXPECT_EQ(response.body.size(), one.body.size()) << one.request.substr(0, 40);
        EXPECT_TRUE(response.body == one.body) << one.request.substr(0, 40);
      });
    }
  }
  for (auto& client : clients) client.join();
  EXPECT_TRUE(testing::Eventually([&] { return server.ConnectionCount() == 0; }, 10s));
  const std::map<std::string, int> told = {
      {"/text 200", 2 * kPerCase}, {"/file 200", 2 * kPerCase}, {"/file 206", kPerCase}};
  EXPECT_EQ(site.AnsweredSoFar(), told);
  server.SetActive(false);
}

TEST(EventLoopWriting, AnAnswerTheSystemStillHoldsIsClosedOnlyOnceSent) {
  // Bytes of a closed connection that the system has not sent yet are
  // reset away when sockets run short of memory: such an answer keeps its
  // connection until they are sent, though the socket took it whole.
  const std::string body = Pattern(256u << 10);
  testing::TestServer server(
      [&](Connection&, Request&, Response& response) { response.body = body; });
  auto client = SlowClient(server.Port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(AnswerBegun(*client, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.HttpServer().ConnectionCount(), 1u);  // the client's window is full
  const auto received = ReadSlowlyToTheEnd(*client);
  ASSERT_TRUE(received.has_value());
  EXPECT_TRUE(larkspire::testing::ParseResponse(*received).body == body);
  EXPECT_TRUE(testing::Eventually([&] { return server.HttpServer().ConnectionCount() == 0; }));
}

TEST(EventLoopWriting, AFileThatShrinksMeanwhileEndsTheConnectionShort) {
  LargeAnswers site;
  testing::TestServer server(
      [&](Connection&, Request& request, Response& response) { site.Handle(request, response); });
  auto client = SlowClient(server.Port(), "GET /file HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(AnswerBegun(*client, 10s));
  // The same file, with fewer bytes than are yet to be sent.
  std::filesystem::resize_file(site.File(), 1u << 20);
  const auto received = ReadSlowlyToTheEnd(*client);
  ASSERT_TRUE(received.has_value()) << "the connection neither ended nor went on";
  const auto response = larkspire::testing::ParseResponse(*received);
  EXPECT_EQ(response.Header("Content-Length"), std::to_string(kLargeSize));
  EXPECT_LT(response.body.size(), kLargeSize);
  EXPECT_TRUE(testing::Eventually([&] { return server.HttpServer().ConnectionCount() == 0; }));
}

TEST(EventLoopWriting, DeactivationClosesTheAnswersItWrites) {
  LargeAnswers site;
  testing::TestServer server(
      [&](Connection&, Request& request, Response& response) { site.Handle(request, response); });
  std::vector<std::unique_ptr<ClientSocket>> clients;
  for (const char* path : {"/text", "/file"}) {
    clients.push_back(
        SlowClient(server.Port(), std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(AnswerBegun(*clients.back(), 10s));
  }
  server.HttpServer().SetActive(false);
  EXPECT_EQ(server.HttpServer().ConnectionCount(), 0u);
  for (auto& client : clients) {
    const auto received = client->ReadAll(10s);
    EXPECT_LT(received.size(), kLargeSize);  // cut short, not completed
  }
}

// A head sent in pieces, `gap` apart.
struct Trickle {
  const char* name;
  std::vector<std::string> pieces;
  std::chrono::milliseconds gap;
  bool answered;  // else closed without an answer at the limit
};

TEST(HeaderLimit, AHeadThatIsNotWholeInTimeIsClosedHoweverItTrickles) {
  // The real limit is 60 s, like nginx's client_header_timeout.
  EXPECT_EQ(Server().header_timeout, std::chrono::milliseconds(60s));
  constexpr auto kLimit = 600ms;
  std::vector<std::string> many_lines = {"GET / HTTP/1.1\r\nHost: h\r\n"};
  for (int i = 0; i < 40; ++i) many_lines.push_back("X-Slow: " + std::to_string(i) + "\r\n");
  many_lines.push_back("\r\n");
  const Trickle cases[] = {
      // A header line every 50 ms never lets the idle limit (5 s here) pass.
      {"a line every 50 ms", many_lines, 50ms, false},
      {"silent, then the head too late", {"", "GET / HTTP/1.1\r\n", "\r\n"}, 400ms, false},
      {"slowly but in time", {"GET / HT", "TP/1.1\r\nHost: h\r\n", "\r\n"}, 100ms, true},
      // The limit is the head's: the body may take longer.
      {"a body slower than the limit",
       {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\n", "ab", "cd", "ef"},
       300ms,
       true},
  };
  testing::TestServer server(
      [](Connection&, Request&, Response& response) { response.body = "ok"; }, 5s);
  server.HttpServer().SetActive(false);
  server.HttpServer().header_timeout = kLimit;
  server.HttpServer().SetActive(true);
  const std::uint16_t port = server.HttpServer().BoundPorts().front();
  for (const auto& trickle : cases) {
    ClientSocket client(port);
    const auto start = std::chrono::steady_clock::now();
    auto took = std::chrono::steady_clock::duration::max();
    for (const auto& piece : trickle.pieces) {
      std::this_thread::sleep_for(trickle.gap);
      pollfd closed{client.Fd(), POLLIN, 0};
      if (::poll(&closed, 1, 0) == 1) {
        took = std::chrono::steady_clock::now() - start;
        break;  // the server has ended the connection (or answered)
      }
      if (!piece.empty()) ::send(client.Fd(), piece.data(), piece.size(), MSG_NOSIGNAL);
    }
    const auto received = client.ReadAll(10s);
    if (trickle.answered) {
      EXPECT_EQ(larkspire::testing::ParseResponse(received).body, "ok") << trickle.name;
    } else {
      EXPECT_EQ(received, "") << trickle.name;
      EXPECT_GE(took, kLimit) << trickle.name;
      // Seen closed before the last piece, long before the idle limit.
      EXPECT_LT(took, kLimit + 1500ms) << trickle.name;
    }
  }
}

TEST(SlowHeads, HoldNoThreadAndANormalRequestIsAnsweredMeanwhile) {
  // Before, every head being read held a thread until it was whole or the
  // header limit (60 s) passed: 2,000 trickling heads were 2,000 threads,
  // and with a bound on them a normal request waited for the limit.
  constexpr std::size_t kSlow = 2000;
  const std::string head = "GET /slow HTTP/1.1\r\nHost: h\r\nX-Slow: yes\r\n\r\n";
  std::atomic<int> slow_answered{0};
  testing::TestServer server([&](Connection&, Request& request, Response& response) {
    if (request.path == "/slow") ++slow_answered;
    response.body = "ok";
  });
  // A connection thread exists and waits before the count starts.
  ASSERT_EQ(larkspire::testing::HttpGet(server.Port(), "/").status_code, 200);
  const std::size_t before = ThreadCount();
  std::vector<std::unique_ptr<ClientSocket>> slow;
  for (std::size_t i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<ClientSocket>(server.Port()));
    slow.back()->Send(head.substr(0, 1));
  }
  std::size_t most = ThreadCount();
  // A byte of each head about every second.
  for (std::size_t sent = 1; sent < 4; ++sent) {
    std::this_thread::sleep_for(1s);
    for (auto& client : slow) client->Send(head.substr(sent, 1));
    most = std::max(most, ThreadCount());
  }
  EXPECT_TRUE(testing::Eventually([&] { return server.HttpServer().ConnectionCount() == kSlow; }));
  // A normal request while they trickle: answered within a generous bound.
  const auto start = std::chrono::steady_clock::now();
  ClientSocket normal(server.Port());
  normal.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const std::string answer = normal.ReadAll(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(larkspire::testing::ParseResponse(answer).body, "ok") << answer;
  most = std::max(most, ThreadCount());
  // At most the thread that served the normal request besides those there
  // were (the one that waited may have ended meanwhile).
  EXPECT_LE(most, before + 1);
  EXPECT_EQ(slow_answered, 0);
  // The heads are kept as they came: ended now, each is answered.
  for (auto& client : slow) client->Send(head.substr(4));
  for (std::size_t i = 0; i < kSlow; i += 97) {
    EXPECT_EQ(larkspire::testing::ParseResponse(slow[i]->ReadAll(10s)).body, "ok") << i;
  }
  EXPECT_TRUE(testing::Eventually([&] { return slow_answered == static_cast<int>(kSlow); }, 20s));
}

}  // namespace
}  // namespace larkspire::http
