// The request lines: their form, and the writer that gathers them from many
// threads onto standard error.

#include "shell/request_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace larkspire::shell {
namespace {

using larkspire::testing::LinesOf;

TEST(RequestLine, TheFormOfPhpsBuiltInServer) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::time_t when = 1797962400;  // Tue Dec 22 18:00:00 2026 UTC
  const struct {
    const char* ip;
    std::uint16_t port;
    int status;
    const char* method;
    const char* target;
    const char* line;
  } cases[] = {
      {"127.0.0.1", 52424, 200, "GET", "/path?query",
       "[Tue Dec 22 18:00:00 2026] 127.0.0.1:52424 [200]: GET /path?query"},
      {"::1", 8080, 404, "PROPFIND", "/a%20b/",
       "[Tue Dec 22 18:00:00 2026] [::1]:8080 [404]: PROPFIND /a%20b/"},
      // Control bytes cannot reach the terminal as they are.
      {"10.0.0.2", 1, 400, "GET", "/\x1b[2J\x7f\tx",
       "[Tue Dec 22 18:00:00 2026] 10.0.0.2:1 [400]: GET /\\x1B[2J\\x7F\\x09x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RequestLine(when, c.ip, c.port, c.status, c.method, c.target), c.line);
  }
  EXPECT_EQ(RequestLine(when - 18 * 3600 - 21 * 86400, "1.2.3.4", 5, 200, "GET", "/").substr(0, 26),
            "[Tue Dec 01 00:00:00 2026]");
}

// Standard error of this process sent into a pipe while the object lives;
// what the pipe holds is read on a thread once reading starts.
class StderrPipe {
 public:
  StderrPipe() : saved_(::dup(STDERR_FILENO)) {
    int ends[2];
    if (::pipe(ends) != 0) std::abort();
    read_end_ = ends[0];
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
  }
  ~StderrPipe() {
    Restore();
    if (reader_.joinable()) reader_.join();
    ::close(read_end_);
  }
  void StartReading() {
    reader_ = std::thread([this] {
      char buffer[65536];
      ssize_t got;
      while ((got = ::read(read_end_, buffer, sizeof buffer)) > 0) text_.append(buffer, got);
    });
  }
  // Puts standard error back (the pipe's writing end closes), waits for
  // the reader, returns what it read.
  std::string Finish() {
    Restore();
    if (reader_.joinable()) reader_.join();
    return text_;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int saved_;
  int read_end_ = -1;
  std::thread reader_;
  std::string text_;
};

TEST(RequestLogWriter, LinesFromManyThreadsArriveWholeAndInEachThreadsOrder) {
  // Less in all than may wait, so that nothing is dropped.
  constexpr int kThreads = 8;
  constexpr int kLines = 250;
  const auto filler_size = [](int i) {
    return static_cast<std::size_t>(i % 100 == 0 ? 6000 : (i * 37) % 500);
  };
  StderrPipe pipe;
  pipe.StartReading();
  {
    RequestLog log;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, &filler_size, t] {
        // Lines of different lengths, some longer than a pipe takes at once.
        for (int i = 0; i < kLines; ++i) {
          log.AddLine("t" + std::to_string(t) + " " + std::to_string(i) + " " +
                      std::string(filler_size(i), 'x'));
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }  // the log writes what is left before it goes
  const auto lines = LinesOf(pipe.Finish());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::map<int, int> next;
  for (const auto& line : lines) {
    std::istringstream fields(line);
    std::string thread_field;
    int index = -1;
    std::string filler;
    fields >> thread_field >> index;
    std::getline(fields, filler);
    const int t = std::stoi(thread_field.substr(1));
    ASSERT_EQ(index, next[t]) << line.substr(0, 40);
    ASSERT_EQ(filler.size(), 1 + filler_size(index)) << line.substr(0, 40);
    ++next[t];
  }
}

TEST(RequestLogWriter, AStandardErrorThatTakesNothingHoldsNoRequestUp) {
  StderrPipe pipe;  // nobody reads yet
  const std::string line(199, 'r');
  constexpr std::size_t kCount = 3 * RequestLog::kMaxPending / 200;
  {
    RequestLog log;
    // Three times what may wait, while the pipe is full: every call returns.
    for (std::size_t i = 0; i < kCount; ++i) log.AddLine(line);
    pipe.StartReading();
  }
  const auto lines = LinesOf(pipe.Finish());
  ASSERT_GE(lines.size(), 2u);
  // The writer may take a first batch while lines still come, so a drop
  // can be told more than once; every line is either written or counted,
  // and the last word is a count.
  ASSERT_TRUE(lines.back().starts_with("larkspire: ")) << lines.back();
  std::size_t written = 0;
  std::size_t dropped = 0;
  for (const auto& text : lines) {
    if (!text.starts_with("larkspire: ")) {
      ASSERT_EQ(text, line) << written;
      ++written;
      continue;
    }
    const std::size_t count = std::stoul(text.substr(11));
    EXPECT_GT(count, 0u);
    EXPECT_EQ(text, "larkspire: " + std::to_string(count) +
                        " request lines dropped: standard error took nothing");
    dropped += count;
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(written + dropped, kCount);
}

}  // namespace
}  // namespace larkspire::shell
