// A script's output on its way to the client: held and sent with its
// length, or sent as it comes once the script flushes; a client that
// leaves stops the script at its next output; output that cannot be stored
// is an error answer.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine_environment.h"

namespace larkspire::php::testing {
namespace {

using larkspire::testing::ClientSocket;
using larkspire::testing::Dechunk;
using larkspire::testing::ParseResponse;
using larkspire::testing::RawResponse;
using larkspire::testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string Request(const std::string& target, const std::string& method = "GET",
                    const std::string& version = "HTTP/1.1") {
  return method + " " + target + " " + version + "\r\nHost: 127.0.0.1\r\n\r\n";
}

// Reads until `text` has arrived, the server closes or `timeout` passes.
std::string ReadUntil(ClientSocket& client, std::string_view text,
                      std::chrono::milliseconds timeout) {
  std::string received;
  const auto deadline = Clock::now() + timeout;
  char buffer[4096];
  while (received.find(text) == std::string::npos && Clock::now() < deadline) {
    pollfd ready{client.Fd(), POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    const ssize_t got = ::recv(client.Fd(), buffer, sizeof buffer, 0);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  return received;
}

// The content of a file once it has some, waited for up to `timeout`.
std::optional<std::string> WaitForFile(const std::filesystem::path& path,
                                       std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (std::filesystem::exists(path)) {
      const std::string content = larkspire::testing::ReadFile(path);
      if (!content.empty()) return content;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// The body as the client reads it: chunks joined, or the bytes as they
// came.
std::string ContentOf(const RawResponse& response) {
  if (response.Header("Transfer-Encoding") != "chunked") return response.body;
  return Dechunk(response.body).value_or("<not one whole chunked body>");
}

TEST(PhpStreaming, AFlushedLineArrivesWhileTheScriptStillSleeps) {
  const struct {
    const char* version;
    const char* query;
    std::optional<std::string> transfer_encoding;
  } cases[] = {
      {"HTTP/1.1", "", "chunked"},
      {"HTTP/1.0", "", std::nullopt},
      {"HTTP/1.1", "&implicit=1", "chunked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + c.query);
    ClientSocket client(EngineSite().Port());
    const auto start = Clock::now();
    // One line, flushed, then 3 s of sleep before the script ends.
    client.Send(Request(std::string("/stream.php?n=1&ms=3000") + c.query, "GET", c.version));
    std::string received = ReadUntil(client, "line 0\n", 10s);
    EXPECT_LT(Clock::now() - start, 3s) << received;
    received += client.ReadAll();
    const RawResponse response = ParseResponse(received);
    ASSERT_TRUE(response.parsed) << received;
    EXPECT_EQ(response.status_code, 200);
    EXPECT_EQ(response.Header("Transfer-Encoding"), c.transfer_encoding) << received;
    EXPECT_EQ(response.Header("Content-Length"), std::nullopt) << received;
    EXPECT_EQ(ContentOf(response), "line 0\n") << received;
  }
}

TEST(PhpStreaming, OutputArrivesWholeHeldOrStreamedAcrossTheMemoryLimit) {
  // Held output moves from memory to a file past 1 MiB; a flush sends what
  // is held (from memory or from that file), then the rest as it comes.
  const std::vector<std::string> targets = {
      "/sized.php?n=1048576",
      "/sized.php?n=1048577",
      "/sized.php?n=3000000",
      "/sized.php?n=3000000&flush=1",
      "/sized.php?n=3000000&flush_at=2000000",
      "/sized.php?n=3000000&flush_at=3000000",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const RawResponse response = Get(EngineSite().Port(), target);
    ASSERT_TRUE(response.parsed) << response.raw.substr(0, 300);
    EXPECT_EQ(response.status_code, 200);
    const std::string::size_type length = std::stoul(target.substr(target.find("n=") + 2));
    const std::string content = ContentOf(response);
    EXPECT_EQ(content.size(), length);
    EXPECT_EQ(content.find_first_not_of('x'), std::string::npos);
    const bool flushed = target.find("flush") != std::string::npos;
    EXPECT_EQ(response.Header("Content-Length"),
              flushed ? std::nullopt : std::optional<std::string>(std::to_string(length)));
    EXPECT_EQ(response.Header("X-Method"), "GET");
  }
}

TEST(PhpStreaming, TheHeaderGoesOutAtAFlushBeforeAnyOutput) {
  const RawResponse response = Get(EngineSite().Port(), "/flush_first.php");
  ASSERT_TRUE(response.parsed) << response.raw;
  EXPECT_EQ(response.Header("X-Early"), "yes") << response.raw;
  EXPECT_EQ(response.Header("Transfer-Encoding"), "chunked") << response.raw;
  EXPECT_EQ(ContentOf(response), "after the flush") << response.raw;
}

// A script that sets Content-Length and then flushes (a framework's file
// download) is sent with that length, unframed, on HTTP/1.1 and 1.0 alike,
// and a HEAD gets the length alone. Output that differs from the length
// is cut to it or ends short, and the connection closes after it, as
// nginx in front of php-fpm does. A length that is no count changes
// nothing.
TEST(PhpStreaming, AScriptsOwnLengthIsKeptWhenItFlushes) {
  const std::string pattern = [] {
    std::string text;
    while (text.size() < 100000) text += "0123456789";
    return text;
  }();
  const struct {
    const char* what;
    std::string request;
    std::optional<std::string> length;  // the Content-Length header; none: not sent
    bool chunked;
    std::size_t body_bytes;  // of the pattern, as the client reads them
  } cases[] = {
      {"GET", Request("/download.php"), "100000", false, 100000},
      {"GET, HTTP/1.0", Request("/download.php", "GET", "HTTP/1.0"), "100000", false, 100000},
      {"HEAD", Request("/download.php", "HEAD"), "100000", false, 0},
      {"a body shorter than its length", Request("/download.php?length=150000"), "150000", false,
       100000},
      {"a body longer than its length", Request("/download.php?length=1000"), "1000", false, 1000},
      {"a length that is no count", Request("/download.php?bytes=20&length=2x"), std::nullopt,
       true, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RawResponse r = larkspire::testing::SendRaw(EngineSite().Port(), c.request);
    ASSERT_TRUE(r.parsed) << r.raw.substr(0, 300);
    EXPECT_EQ(r.status_code, 200);
    EXPECT_EQ(r.Header("Content-Length"), c.length);
    EXPECT_EQ(r.Header("Transfer-Encoding"),
              c.chunked ? std::optional<std::string>("chunked") : std::nullopt);
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
    // SendRaw reads until the server closes: the body is all that came.
    const std::string content = ContentOf(r);
    EXPECT_EQ(content.size(), c.body_bytes);
    EXPECT_EQ(content, pattern.substr(0, c.body_bytes));
  }
}

// A client that leaves while its script writes: the script learns it from
// connection_status() and stops at its next output, unless it ignores user
// aborts.
TEST(PhpStreaming, AClientThatLeavesStopsItsScript) {
  const struct {
    const char* name;
    const char* query;  // after stream.php's own
    bool ignores;
    bool reset;  // the client resets the connection rather than close it
  } cases[] = {
      {"flushing", "", false, false},
      {"flushing, reset", "", false, true},
      {"holding its output", "&hold=1", false, false},
      {"flushing, ignoring aborts", "&ignore=1", true, false},
      {"holding its output, ignoring aborts", "&hold=1&ignore=1", true, false},
  };
  TempDir marks;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mark = marks.Path() / std::to_string(index++);
    // Lines every 50 ms: 20 s in all, or 1 s for a script that runs on
    // after its client has gone.
    const int lines = c.ignores ? 20 : 400;
    const std::string target = "/stream.php?ms=50&n=" + std::to_string(lines) +
                               "&mark=" + QueryEncode(mark.string()) + c.query;
    auto client = std::make_unique<ClientSocket>(EngineSite().Port());
    client->Send(Request(target));
    if (std::string(c.query).find("hold") == std::string::npos) {
      EXPECT_NE(ReadUntil(*client, "line 0\n", 10s).find("line 0\n"), std::string::npos);
    } else {
      std::this_thread::sleep_for(300ms);
    }
    if (c.reset) {
      const linger abortive{1, 0};
      ::setsockopt(client->Fd(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    const auto left = Clock::now();
    client.reset();
    const std::optional<std::string> status = WaitForFile(mark, 10s);
    ASSERT_TRUE(status.has_value()) << "the script still runs";
    // connection_status() 1: ABORTED.
    EXPECT_EQ(status->substr(0, 2), "1 ") << *status;
    const int written = std::stoi(status->substr(2));
    if (c.ignores) {
      EXPECT_EQ(written, lines) << "the script ran to its end";
    } else {
      EXPECT_LT(written, lines);
      EXPECT_LT(Clock::now() - left, 5s);
    }
  }
  EXPECT_EQ(Get(EngineSite().Port(), "/echo.php").body, "hello from php");
}

TEST(PhpStreaming, AbandonedScriptsDoNotHoldTheEngine) {
  // Each page would write for 30 s; its client reads the first line and
  // leaves. With one engine thread they would hold every script for minutes.
  constexpr int kClients = 6;
  TempDir marks;
  std::vector<std::unique_ptr<ClientSocket>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<ClientSocket>(EngineSite().Port()));
    clients.back()->Send(Request("/stream.php?ms=50&n=600&mark=" +
                                 QueryEncode((marks.Path() / std::to_string(i)).string())));
  }
  for (auto& client : clients) {
    // A client queued behind others may see nothing before it leaves.
    ReadUntil(*client, "line 0\n", 200ms);
    client.reset();
  }
  const auto start = Clock::now();
  EXPECT_EQ(Get(EngineSite().Port(), "/echo.php").body, "hello from php");
  EXPECT_LT(Clock::now() - start, 10s);
  int ran = 0;
  for (int i = 0; i < kClients; ++i) {
    const std::filesystem::path mark = marks.Path() / std::to_string(i);
    const std::optional<std::string> status = WaitForFile(mark, 10s);
    if (status.has_value()) {
      // It ran, and saw its client leave.
      ++ran;
      EXPECT_EQ(status->substr(0, 2), "1 ") << *status;
    } else {
      // A request whose client left while it waited never runs.
      EXPECT_FALSE(std::filesystem::exists(mark.string() + ".started"))
          << "script " << i << " still runs";
    }
  }
  // Those that had begun writing when their clients left were stopped.
  EXPECT_GE(ran, 1);
}

// A tmpfs of a few MiB as the temporary folder, for as long as it lives;
// Mounted() is false where the system refuses (no privilege).
class SmallTemporaryFolder {
 public:
  explicit SmallTemporaryFolder(const char* size) {
    if (::mount("tmpfs", folder_.Path().c_str(), "tmpfs", 0, size) != 0) {
      failure_ = std::strerror(errno);
      return;
    }
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", folder_.Path().c_str(), 1);
  }
  ~SmallTemporaryFolder() {
    if (!failure_.empty()) return;
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    ::umount2(folder_.Path().c_str(), MNT_DETACH);
  }
  SmallTemporaryFolder(const SmallTemporaryFolder&) = delete;
  SmallTemporaryFolder& operator=(const SmallTemporaryFolder&) = delete;

  bool Mounted() const { return failure_.empty(); }
  const std::string& Failure() const { return failure_; }

 private:
  TempDir folder_;
  std::string failure_;
  std::optional<std::string> old_tmpdir_;
};

TEST(PhpStreaming, OutputThatCannotBeStoredIsAnErrorAnswer) {
  SmallTemporaryFolder tmp("size=4m");
  if (!tmp.Mounted()) GTEST_SKIP() << "cannot mount a 4 MiB tmpfs: " << tmp.Failure();
  // A site served from now on, whose workers take the folder and the
  // standard error of now.
  ::testing::internal::CaptureStderr();
  PhpSite site(SiteDir().string(), &EngineRunner());
  // Held output past the memory limit goes into a file that cannot hold it.
  const RawResponse small = Get(site.Port(), "/sized.php?n=1000");
  const RawResponse full = Get(site.Port(), "/mebibytes.php?n=64");
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(small.status_code, 200) << small.raw;
  ASSERT_TRUE(full.parsed) << full.raw;
  EXPECT_EQ(full.status_code, 500);
  EXPECT_EQ(full.body, "Cannot store the script's output. No space left on device");
  EXPECT_NE(errors.find("larkspire: Cannot store the script's output. No space left on device\n"),
            std::string::npos)
      << errors;
  EXPECT_EQ(Get(site.Port(), "/echo.php").body, "hello from php");
}

// Resident memory while a script writes 1 GiB: held in a file and sent
// from there, or sent as it comes.
TEST(PhpOutputMemory, AGibibyteOfOutputStaysOutOfMemory) {
  ASSERT_EQ(Get(EngineSite().Port(), "/echo.php").status_code, 200);  // engine warmed up
  for (const char* target : {"/mebibytes.php?n=1024", "/mebibytes.php?n=1024&flush=1"}) {
    SCOPED_TRACE(target);
    const long idle = larkspire::testing::ResidentKib();
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak counts from here
    ClientSocket client(EngineSite().Port());
    client.Send(Request(target));
    std::string head;
    std::uint64_t received = 0;
    std::string tail;
    char buffer[65536];
    while (true) {
      const ssize_t got = ::recv(client.Fd(), buffer, sizeof buffer, 0);
      if (got <= 0) break;
      if (head.size() < 512) head.append(buffer, std::min<std::size_t>(got, 512));
      received += static_cast<std::uint64_t>(got);
      tail.assign(buffer + std::max<ssize_t>(0, got - 5), buffer + got);
    }
    std::ifstream status("/proc/self/status");
    long peak = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) peak = std::stol(line.substr(6));
    }
    EXPECT_GT(received, std::uint64_t{1} << 30) << head;
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    if (std::string_view(target).ends_with("flush=1")) {
      EXPECT_EQ(tail, "0\r\n\r\n");
    } else {
      EXPECT_NE(head.find("Content-Length: 1073741824\r\n"), std::string::npos) << head;
    }
    EXPECT_LT(peak - idle, 16 * 1024) << "peak above idle, KiB";
    std::printf("%s: idle %ld KiB, peak above idle %ld KiB\n", target, idle, peak - idle);
  }
}

}  // namespace
}  // namespace larkspire::php::testing
