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
using larkspire::testing::http_get;
using larkspire::testing::parse_response;
using larkspire::testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint64_t kBigFileBytes = 16u << 20;
const std::string kSmall = "small and whole";

// Regular clients served in the background while a fault happens; every one
// of them must get its whole answer.
class Bystanders {
 public:
  explicit Bystanders(std::uint16_t port)
      : thread_([this, port] {
          while (!stop_) {
            auto response = http_get(port, "/small.txt");
            if (!incomplete(response, 200, &kSmall).empty()) ++failed_;
            ++served_;
          }
        }) {}
  ~Bystanders() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int served() const { return served_; }
  int failed() const { return failed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::atomic<int> failed_{0};
  std::thread thread_;
};

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("small.txt", kSmall);
    make_big("big.bin");
  }

  void make_big(const std::string& name) {
    fs::path path = dir_.path() / name;
    dir_.write(name, "");
    fs::resize_file(path, kBigFileBytes);
  }

  // Every connection thread ended and no descriptor left open.
  void ExpectNothingLeft(Site& site, std::size_t descriptors) {
    EXPECT_TRUE(site.idle());
    EXPECT_EQ(larkspire::testing::open_descriptor_count(), descriptors);
  }

  TempDir dir_;
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

struct Vanishing {
  const char* stage;
  std::string sent;
  std::size_t read_before_leaving;  // response bytes read before going
};

TEST_F(Faults, ClientsVanishingAtAnyStageAffectOnlyTheirConnection) {
  const std::vector<Vanishing> cases = {
      {"mid request line", "GET /small.t", 0},
      {"mid headers", "GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nAcce", 0},
      {"mid body", "POST /small.txt HTTP/1.1\r\nContent-Length: 100000\r\n\r\nfirst bytes", 0},
      {"mid response", "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n", 100000},
  };
  Site site(dir_.str());
  EXPECT_EQ(http_get(site.port(), "/small.txt").body, kSmall);
  ASSERT_TRUE(site.idle());
  const auto descriptors = larkspire::testing::open_descriptor_count();
  Bystanders bystanders(site.port());
  for (const Vanishing& c : cases) {
    for (bool reset : {false, true}) {
      SCOPED_TRACE(std::string(c.stage) + (reset ? ", reset" : ", closed"));
      std::vector<std::thread> clients;
      for (int i = 0; i < 10; ++i) {
        clients.emplace_back([&] {
          ClientSocket client(site.port());
          client.send(c.sent);
          std::size_t got = 0;
          char buffer[16384];
          while (got < c.read_before_leaving) {
            ssize_t n = ::recv(client.fd(), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
          }
          if (reset) set_reset_on_close(client.fd());
        });
      }
      for (auto& client : clients) client.join();
      EXPECT_TRUE(site.idle());
    }
  }
  bystanders.Stop();
  EXPECT_GT(bystanders.served(), 0);
  EXPECT_EQ(bystanders.failed(), 0);
  ExpectNothingLeft(site, descriptors);
}

// A client that takes the response slowly while `change` alters the file.
struct Reading {
  larkspire::testing::RawResponse response;
  bool closed = false;
};

Reading read_while(std::uint16_t port, const std::string& target, const std::function<void()>& change) {
  ClientSocket client(port);
  int small = 16384;
  ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string raw;
  char buffer[65536];
  while (raw.size() < 256 * 1024) {
    ssize_t n = ::recv(client.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  change();
  raw += client.read_all(20s);
  Reading reading;
  reading.closed = client.wait_closed(0ms);
  reading.response = parse_response(std::move(raw));
  return reading;
}

TEST_F(Faults, AFileTruncatedWhileSentEndsOnlyThatConnectionShort) {
  Site site(dir_.str());
  const auto descriptors = larkspire::testing::open_descriptor_count();
  Bystanders bystanders(site.port());
  Reading reading = read_while(site.port(), "/big.bin", [&] {
    fs::resize_file(dir_.path() / "big.bin", 1u << 20);
  });
  bystanders.Stop();
  EXPECT_TRUE(reading.closed);
  ASSERT_EQ(reading.response.status_code, 200);
  EXPECT_EQ(reading.response.header("Content-Length"), std::to_string(kBigFileBytes));
  EXPECT_LT(reading.response.body.size(), kBigFileBytes);
  EXPECT_EQ(bystanders.failed(), 0);
  ExpectNothingLeft(site, descriptors);
}

TEST_F(Faults, AFileDeletedWhileSentIsStillSentWhole) {
  Site site(dir_.str());
  const auto descriptors = larkspire::testing::open_descriptor_count();
  Reading reading = read_while(site.port(), "/big.bin", [&] { fs::remove(dir_.path() / "big.bin"); });
  EXPECT_TRUE(reading.closed);
  EXPECT_EQ(incomplete(reading.response, 200), "");
  EXPECT_EQ(reading.response.body.size(), kBigFileBytes);
  EXPECT_EQ(http_get(site.port(), "/big.bin").status_code, 404);
  ExpectNothingLeft(site, descriptors);
}

TEST_F(Faults, AFolderDeletedWhileListedEndsOnlyThoseConnections) {
  constexpr int kRounds = 10;
  constexpr int kReaders = 6;
  Site site(dir_.str());
  const auto descriptors = larkspire::testing::open_descriptor_count();
  Bystanders bystanders(site.port());
  int answered = 0, cut_short = 0, failed_whole = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 2000; ++i) dir_.write("doomed/file" + std::to_string(i), "x");
    std::vector<larkspire::testing::RawResponse> responses(kReaders);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&, i] { responses[i] = http_get(site.port(), "/doomed/"); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    fs::remove_all(dir_.path() / "doomed");
    for (auto& reader : readers) reader.join();
    for (const auto& response : responses) {
      // A whole listing, a whole 404 page, or a whole 500 answer.
      int code = response.status_code;
      EXPECT_TRUE(code == 200 || code == 404 || code == 500) << response.raw.substr(0, 200);
      EXPECT_EQ(incomplete(response, code), "");
      if (code == 200) ++answered;
      // Caught in the middle: some entries were gone when it was read.
      if (code == 200 && count_of(response.body, "\">file") < 2000) ++cut_short;
      if (code != 200) ++failed_whole;
    }
  }
  bystanders.Stop();
  EXPECT_EQ(bystanders.failed(), 0);
  ExpectNothingLeft(site, descriptors);
  RecordProperty("listings_answered", answered);
  RecordProperty("listings_cut_short", cut_short);
  RecordProperty("listings_failed_whole", failed_whole);
}

TEST_F(Faults, ConflictingRequestsCloseWithoutAnswerAndAreNeverReadAsTwo) {
  // Whatever follows the first header block must never be taken as a
  // request of its own.
  const std::string smuggled = "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n";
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
  Site site(dir_.str());
  for (const auto& [name, headers] : cases) {
    for (const char* method : {"POST", "GET"}) {
      std::string request = std::string(method) + " /small.txt HTTP/1.1\r\nHost: x\r\n" + headers +
                            "\r\n0\r\n\r\n" + smuggled;
      auto response = larkspire::testing::send_raw(site.port(), request, true, 5s);
      EXPECT_EQ(response.raw, "") << method << " with " << name;
    }
  }
  EXPECT_EQ(http_get(site.port(), "/small.txt").body, kSmall);
  EXPECT_TRUE(site.idle());
}

TEST_F(Faults, TheIdleLimitClosesSilentAndNonReadingClients) {
  constexpr auto kLimit = 300ms;
  Site site(dir_.str(), nullptr, kLimit);
  const auto descriptors = larkspire::testing::open_descriptor_count();
  auto start = std::chrono::steady_clock::now();
  ClientSocket silent(site.port());
  ClientSocket half(site.port());
  half.send("GET /small.txt HTTP/1.1\r\nHo");
  // Asks for a big file and then reads nothing: the file goes out through
  // sendfile, which must give up as well.
  ClientSocket stalled(site.port());
  int small = 4096;
  ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  stalled.send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(silent.wait_closed(10s));
  EXPECT_TRUE(half.wait_closed(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kLimit - 50ms);
  EXPECT_TRUE(site.idle(10s));  // the stalled one's thread has ended too
  EXPECT_EQ(http_get(site.port(), "/small.txt").body, kSmall);
  EXPECT_TRUE(site.idle());
  EXPECT_EQ(larkspire::testing::open_descriptor_count(), descriptors + 3);  // our three clients
}

TEST_F(Faults, AListenerRestartsOnItsPortRightAfterServing) {
  // The connections it closed still linger on the port (TIME_WAIT).
  Site site(dir_.str());
  const std::uint16_t port = site.port();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(http_get(port, "/small.txt").body, kSmall);
  http::Server& server = site.server();
  for (int restart = 0; restart < 3; ++restart) {
    server.SetActive(false);
    server.bindings[0].port = port;
    ASSERT_NO_THROW(server.SetActive(true)) << "restart " << restart;
    EXPECT_EQ(server.BoundPorts(), std::vector<std::uint16_t>{port});
    EXPECT_EQ(http_get(port, "/small.txt").body, kSmall);
  }
}

}  // namespace
}  // namespace larkspire::reliability
