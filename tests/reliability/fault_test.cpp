// Faults: clients that vanish at every stage, files and folders that change
// while they are being sent, requests that contradict themselves, and the
// idle limit. Each must end only its own connection.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "load_client.h"
#include "site.h"
#include "support/test_support.h"

namespace larkspire::reliability {
namespace {

using larkspire::testing::ClientSocket;
using larkspire::testing::HttpGet;
using larkspire::testing::ParseResponse;
using larkspire::testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 16,777,216 bytes. ReadWhile takes little more than 256 KiB before it makes its change, so nearly
// all of the file is still unread by the client at that moment.
constexpr std::uint64_t kBigFileBytes = 16u << 20;
const std::string kSmall = "small and whole";

// Regular clients served in the background while a fault happens; every one
// of them must get its whole answer.
class Bystanders {
 public:
  // The stop flag is looked at only between requests, so a request under way is finished and
  // counted before the thread ends. Served() counts failed answers too.
  explicit Bystanders(std::uint16_t port)
      : thread_([this, port] {
          while (!stop_) {
            auto response = HttpGet(port, "/small.txt");
            if (!Incomplete(response, 200, &kSmall).empty()) ++failed_;
            ++served_;
          }
        }) {}
  // Covers a test that returns early from an ASSERT: destroying a std::thread that is still
  // joinable would terminate the whole test program.
  ~Bystanders() { Stop(); }
  // May be called again, as the destructor does after an explicit call; the second time there is
  // nothing left to join.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Served() const { return served_; }
  int Failed() const { return failed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::atomic<int> failed_{0};
  // Declared last on purpose: members are initialised in this order, and the thread reads the flag
  // and the counters as soon as it starts.
  std::thread thread_;
};

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("small.txt", kSmall);
    MakeBig("big.bin");
  }

  // Creates an empty file and then extends it, which fills it with zero bytes without writing 16
  // MiB.
  void MakeBig(const std::string& name) {
    fs::path path = dir_.Path() / name;
    dir_.Write(name, "");
    fs::resize_file(path, kBigFileBytes);
  }

  // Every connection thread ended and no descriptor left open.
  void ExpectNothingLeft(Site& site, std::size_t descriptors) {
    // Idleness comes first, since a connection still being served would hold a descriptor and
    // spoil the count. The count includes the test's own sockets, so callers stop their bystanders
    // and let their clients go before this.
    EXPECT_TRUE(site.Idle());
    EXPECT_EQ(larkspire::testing::OpenDescriptorCount(), descriptors);
  }

  TempDir dir_;
};

// Moves on by one character after a match, so overlapping matches count: "aa" is found twice in
// "aaa".
std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

struct Vanishing {
  const char* stage;
  std::string sent;
  // Zero means the client leaves as soon as it has sent its bytes.
  std::size_t read_before_leaving;  // response bytes read before going
};

TEST_F(Faults, ClientsVanishingAtAnyStageAffectOnlyTheirConnection) {
  const std::vector<Vanishing> cases = {
      {"mid request line", "GET /small.t", 0},
      {"mid headers", "GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nAcce", 0},
      {"mid body", "POST /small.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\nfirst bytes", 0},
      {"mid response", "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n", 100000},
  };
  Site site(dir_.Str());
  // The baseline below is taken after one whole answer and with the server idle, so whatever the
  // first request opens and keeps is already counted in it.
  EXPECT_EQ(HttpGet(site.Port(), "/small.txt").body, kSmall);
  ASSERT_TRUE(site.Idle());
  const auto descriptors = larkspire::testing::OpenDescriptorCount();
  Bystanders bystanders(site.Port());
  for (const Vanishing& c : cases) {
    // Each stage is left in two ways: by an ordinary close, and by a reset, which the server sees
    // as an error rather than an end of input.
    for (bool reset : {false, true}) {
      SCOPED_TRACE(std::string(c.stage) + (reset ? ", reset" : ", closed"));
      std::vector<std::thread> clients;
      for (int i = 0; i < 10; ++i) {
        // The captures by reference hold because the threads are joined within the same round,
        // before `c` and `reset` change.
        clients.emplace_back([&] {
          ClientSocket client(site.Port());
          client.Send(c.sent);
          std::size_t got = 0;
          char buffer[16384];
          // Only "mid response" enters this loop. It leaves once it has at least 100000 of the 16
          // MiB, with the server still having most of the file to send.
          while (got < c.read_before_leaving) {
            ssize_t n = ::recv(client.Fd(), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
          }
          // Must come before the lambda ends, because the client's destructor closes the socket
          // there.
          if (reset) SetResetOnClose(client.Fd());
        });
      }
      for (auto& client : clients) client.join();
      EXPECT_TRUE(site.Idle());
    }
  }
  // Stopped before the checks, so that the counters are final and no bystander's connection adds
  // to the descriptor count.
  bystanders.Stop();
  // Without this, a thread that never got to a request would pass as one without failures.
  EXPECT_GT(bystanders.Served(), 0);
  EXPECT_EQ(bystanders.Failed(), 0);
  ExpectNothingLeft(site, descriptors);
}

// A client that takes the response slowly while `change` alters the file.
struct Reading {
  larkspire::testing::RawResponse response;
  bool closed = false;
};

// Reads a first part, makes the change while nobody is reading, then takes the rest. The change
// thus falls in the middle of the response without any timing.
Reading ReadWhile(std::uint16_t port, const std::string& target, const std::function<void()>& change) {
  ClientSocket client(port);
  // A small receive buffer limits how much of the file can pile up on the client's side while it
  // is not reading.
  int small = 16384;
  ::setsockopt(client.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  client.Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string raw;
  char buffer[65536];
  // Stops with 256 KiB or somewhat more, as the last read may bring up to 64 KiB, or earlier if
  // the connection ends.
  while (raw.size() < 256 * 1024) {
    ssize_t n = ::recv(client.Fd(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  change();
  raw += client.ReadAll(20s);
  Reading reading;
  // ReadAll has done the waiting, so this only asks whether the server has closed by now.
  reading.closed = client.WaitClosed(0ms);
  reading.response = ParseResponse(std::move(raw));
  return reading;
}

TEST_F(Faults, AFileTruncatedWhileSentEndsOnlyThatConnectionShort) {
  Site site(dir_.Str());
  const auto descriptors = larkspire::testing::OpenDescriptorCount();
  Bystanders bystanders(site.Port());
  Reading reading = ReadWhile(site.Port(), "/big.bin", [&] {
    // Cut to 1 MiB after a header promising 16 MiB has gone out. The promise cannot be taken back,
    // so closing early is how the client learns that the body is short.
    fs::resize_file(dir_.Path() / "big.bin", 1u << 20);
  });
  bystanders.Stop();
  EXPECT_TRUE(reading.closed);
  ASSERT_EQ(reading.response.status_code, 200);
  EXPECT_EQ(reading.response.Header("Content-Length"), std::to_string(kBigFileBytes));
  EXPECT_LT(reading.response.body.size(), kBigFileBytes);
  EXPECT_EQ(bystanders.Failed(), 0);
  ExpectNothingLeft(site, descriptors);
}

TEST_F(Faults, AFileDeletedWhileSentIsStillSentWhole) {
  Site site(dir_.Str());
  const auto descriptors = larkspire::testing::OpenDescriptorCount();
  // Removing a file takes away its name; the data stay readable through a descriptor that is
  // already open. The later request has to look the name up again and gets 404.
  Reading reading = ReadWhile(site.Port(), "/big.bin", [&] { fs::remove(dir_.Path() / "big.bin"); });
  EXPECT_TRUE(reading.closed);
  EXPECT_EQ(Incomplete(reading.response, 200), "");
  EXPECT_EQ(reading.response.body.size(), kBigFileBytes);
  EXPECT_EQ(HttpGet(site.Port(), "/big.bin").status_code, 404);
  ExpectNothingLeft(site, descriptors);
}

TEST_F(Faults, AFolderDeletedWhileListedEndsOnlyThoseConnections) {
  constexpr int kRounds = 10;
  constexpr int kReaders = 6;
  Site site(dir_.Str());
  const auto descriptors = larkspire::testing::OpenDescriptorCount();
  Bystanders bystanders(site.Port());
  int answered = 0, cut_short = 0, failed_whole = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 2000; ++i) dir_.Write("doomed/file" + std::to_string(i), "x");
    // Sized before the threads start, so each reader writes to an element of its own and nothing
    // is reallocated under them.
    std::vector<larkspire::testing::RawResponse> responses(kReaders);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&, i] { responses[i] = HttpGet(site.Port(), "/doomed/"); });
    }
    // The deletion comes 0 to 9 ms after the readers start, a different delay each round, to catch
    // the listings at different points.
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    fs::remove_all(dir_.Path() / "doomed");
    for (auto& reader : readers) reader.join();
    for (const auto& response : responses) {
      // A whole listing, a whole 404 page, or a whole 500 answer.
      int code = response.status_code;
      EXPECT_TRUE(code == 200 || code == 404 || code == 500) << response.raw.substr(0, 200);
      // Given the response's own code, this checks only that an answer arrived and that its length
      // matches its header.
      EXPECT_EQ(Incomplete(response, code), "");
      if (code == 200) ++answered;
      // Caught in the middle: some entries were gone when it was read.
      if (code == 200 && CountOf(response.body, "\">file") < 2000) ++cut_short;
      if (code != 200) ++failed_whole;
    }
  }
  bystanders.Stop();
  EXPECT_EQ(bystanders.Failed(), 0);
  ExpectNothingLeft(site, descriptors);
  // Recorded and not asserted: which outcome a reader gets depends on timing. Answered and failed
  // whole add up to the 60 requests; cut short is a part of answered.
  RecordProperty("listings_answered", answered);
  RecordProperty("listings_cut_short", cut_short);
  RecordProperty("listings_failed_whole", failed_whole);
}

TEST_F(Faults, ConflictingRequestsCloseWithoutAnswerAndAreNeverReadAsTwo) {
  // Whatever follows the first header block must never be taken as a
  // request of its own.
  const std::string smuggled = "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  // Some values are chosen for how they would be misread: 18446744073709551621 is 2^64 + 5 and
  // becomes 5 if it wraps, and 9223372036854775808 is 2^63, one more than a signed 64-bit number
  // holds.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"},
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"},
      {"two lengths", "Content-Length: 5\r\nContent-Length: 40\r\n"},
      {"negative length", "Content-Length: -5\r\n"},
      {"signed length", "Content-Length: +5\r\n"},
      {"length beyond 64 bits", "Content-Length: 18446744073709551621\r\n"},
      {"length beyond 63 bits", "Content-Length: 9223372036854775808\r\n"},
      {"length list", "Content-Length: 5, 5\r\n"},
  };
  Site site(dir_.Str());
  for (const auto& [name, headers] : cases) {
    for (const char* method : {"POST", "GET"}) {
      // The "0\r\n\r\n" is both a complete empty chunked body and exactly 5 bytes. A server that
      // picked either reading would find the second GET right where the next request starts, and
      // would answer it.
      std::string request = std::string(method) + " /small.txt HTTP/1.1\r\nHost: x\r\n" + headers +
                            "\r\n0\r\n\r\n" + smuggled;
      auto response = larkspire::testing::SendRaw(site.Port(), request, true, 5s);
      // Nothing at all may come back, not even an error page; any byte could be the answer to the
      // second request.
      EXPECT_EQ(response.raw, "") << method << " with " << name;
    }
  }
  EXPECT_EQ(HttpGet(site.Port(), "/small.txt").body, kSmall);
  EXPECT_TRUE(site.Idle());
}

TEST_F(Faults, TheIdleLimitClosesSilentAndNonReadingClients) {
  constexpr auto kLimit = 300ms;
  Site site(dir_.Str(), nullptr, kLimit);
  const auto descriptors = larkspire::testing::OpenDescriptorCount();
  // Taken before the clients connect, so the time measured cannot come out shorter than a client's
  // real wait.
  auto start = std::chrono::steady_clock::now();
  ClientSocket silent(site.Port());
  ClientSocket half(site.Port());
  half.Send("GET /small.txt HTTP/1.1\r\nHo");
  // Asks for a big file and then reads nothing: the file goes out through
  // sendfile, which must give up as well.
  ClientSocket stalled(site.Port());
  int small = 4096;
  ::setsockopt(stalled.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  stalled.Send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(silent.WaitClosed(10s));
  EXPECT_TRUE(half.WaitClosed(10s));
  // A close before 250 ms would have some other cause than the limit; the 50 ms allow for coarse
  // timers.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kLimit - 50ms);
  EXPECT_TRUE(site.Idle(10s));  // the stalled one's thread has ended too
  EXPECT_EQ(HttpGet(site.Port(), "/small.txt").body, kSmall);
  EXPECT_TRUE(site.Idle());
  EXPECT_EQ(larkspire::testing::OpenDescriptorCount(), descriptors + 3);  // our three clients
}

TEST_F(Faults, AListenerRestartsOnItsPortRightAfterServing) {
  // The connections it closed still linger on the port (TIME_WAIT).
  Site site(dir_.Str());
  const std::uint16_t port = site.Port();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(HttpGet(port, "/small.txt").body, kSmall);
  http::Server& server = site.HttpServer();
  for (int restart = 0; restart < 3; ++restart) {
    server.SetActive(false);
    // Set anew before each start, while the server is inactive, so that it must bind the very
    // number its earlier connections used.
    server.bindings[0].port = port;
    ASSERT_NO_THROW(server.SetActive(true)) << "restart " << restart;
    EXPECT_EQ(server.BoundPorts(), std::vector<std::uint16_t>{port});
    EXPECT_EQ(HttpGet(port, "/small.txt").body, kSmall);
  }
}

}  // namespace
}  // namespace larkspire::reliability
