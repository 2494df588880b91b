#include "platform/error_pipe.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace larkspire::platform {
namespace {

// This process's standard error goes into a file of memory while it lives.
class CapturedStandardError {
 public:
  CapturedStandardError()
      : file_(::memfd_create("stderr", MFD_CLOEXEC)), saved_(::dup(STDERR_FILENO)) {
    ::dup2(file_.Get(), STDERR_FILENO);
  }
  ~CapturedStandardError() { ::dup2(saved_.Get(), STDERR_FILENO); }

  std::string Text() const {
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(file_.Get(), buffer, sizeof buffer, at);
      if (n <= 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  UniqueFd file_;
  UniqueFd saved_;
};

void WriteAll(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    ASSERT_GT(n, 0);
    written += static_cast<std::size_t>(n);
  }
}

// What the writers wrote reaches standard error byte for byte and the
// callback line by line, a line that came in pieces as one, and the last
// line without its line feed at the end.
TEST(ErrorPipeTest, CopiesWhatWritersWroteLineByLine) {
  CapturedStandardError captured;
  std::vector<std::string> lines;
  {
    ErrorPipe pipe([&lines](std::string_view line) { lines.emplace_back(line); });
    WriteAll(pipe.WriteEnd(), "larkspire: PHP Warning:  one\nlarkspire: PHP tw");
    WriteAll(pipe.WriteEnd(), "o\nthree");
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"larkspire: PHP Warning:  one", "larkspire: PHP two",
                                             "three"}));
  EXPECT_EQ(captured.Text(), "larkspire: PHP Warning:  one\nlarkspire: PHP two\nthree\n");
}

// A writer that never ends its line does not make the reader keep all it
// wrote: it is passed on in pieces of about kLongestLine bytes (at most
// one read more).
TEST(ErrorPipeTest, PassesAnEndlessLineOnInPieces) {
  CapturedStandardError captured;
  std::vector<std::string> lines;
  const std::string endless(3 * ErrorPipe::kLongestLine, 'x');
  {
    ErrorPipe pipe([&lines](std::string_view line) { lines.emplace_back(line); });
    WriteAll(pipe.WriteEnd(), endless + "\n");
  }
  ASSERT_GE(lines.size(), 2u);
  std::string joined;
  for (const auto& line : lines) {
    EXPECT_LE(line.size(), ErrorPipe::kLongestLine + 16 * 1024);
    joined += line;
  }
  EXPECT_EQ(joined, endless);
  EXPECT_EQ(captured.Text(), endless + "\n");
}

}  // namespace
}  // namespace larkspire::platform
