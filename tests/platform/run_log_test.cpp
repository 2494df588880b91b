#include "platform/run_log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/error_output.h"

namespace larkspire::platform {
namespace {

std::vector<std::string> Texts(const std::vector<LogEntry>& entries) {
  std::vector<std::string> texts;
  for (const auto& entry : entries) texts.push_back(entry.text);
  return texts;
}

// The newest lines are kept, numbered over the whole run; a reader asks
// for what came after the last number it has.
TEST(RunLogTest, KeepsTheNewestLinesNumberedOverTheRun) {
  RunLog log({}, 3);
  log.Add(LogKind::kProblem, "a");
  log.Add(LogKind::kRequest, "b");
  log.Add(LogKind::kNote, "c");
  log.Add(LogKind::kProblem, "d");
  log.Add(LogKind::kRequest, "e");
  const auto kept = log.After(0);
  EXPECT_EQ(Texts(kept), (std::vector<std::string>{"c", "d", "e"}));
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.front().number, 3u);
  EXPECT_EQ(kept[1].kind, LogKind::kProblem);
  EXPECT_EQ(Texts(log.After(2)), (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(Texts(log.After(4)), (std::vector<std::string>{"e"}));
  EXPECT_TRUE(log.After(5).empty());
  EXPECT_EQ(log.LastNumber(), 5u);
  // The problem that fell out of the log still counts.
  EXPECT_EQ(log.ProblemCount(), 2u);

  log.Clear();
  EXPECT_TRUE(log.After(0).empty());
  log.Add(LogKind::kProblem, "f");
  const auto after_clear = log.After(5);
  ASSERT_EQ(after_clear.size(), 1u);
  EXPECT_EQ(after_clear.front().number, 6u);
  EXPECT_EQ(log.ProblemCount(), 3u);
}

TEST(RunLogTest, PhpNoticesAreNotesAndEveryOtherErrorLineAProblem) {
  const struct {
    const char* line;
    LogKind kind;
  } cases[] = {
      {"larkspire: PHP Notice:  Only variables should be passed by reference in /s/a.php on "
       "line 3",
       LogKind::kNote},
      {"larkspire: PHP Deprecated:  Creation of dynamic property in /s/a.php on line 9",
       LogKind::kNote},
      {"larkspire: PHP Strict Standards:  x in /s/a.php on line 1", LogKind::kNote},
      {"larkspire: PHP Warning:  Undefined variable $x in /s/a.php on line 2", LogKind::kProblem},
      {"larkspire: PHP Fatal error:  Uncaught Error: boom in /s/a.php:4", LogKind::kProblem},
      {"larkspire: PHP Parse error:  syntax error in /s/a.php on line 1", LogKind::kProblem},
      {"larkspire: PHP worker 4711 ended by signal 11 while running /s/a.php", LogKind::kProblem},
      {"larkspire: /etc/l.ini [demo]: unknown key port=8080; did you mean porta?",
       LogKind::kProblem},
      // A script's own text is no engine message.
      {"PHP Notice: not from the engine's log", LogKind::kProblem},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOfErrorLine(c.line), c.kind) << c.line;
}

// The reader is told of new lines once, until it acknowledges; a line
// added after that tells it again.
TEST(RunLogTest, TellsOfNewLinesOnceUntilAcknowledged) {
  int told = 0;
  RunLog log([&told] { ++told; });
  log.Add(LogKind::kNote, "a");
  log.Add(LogKind::kNote, "b");
  EXPECT_EQ(told, 1);
  log.Acknowledge();
  EXPECT_EQ(told, 1);
  log.Add(LogKind::kRequest, "c");
  EXPECT_EQ(told, 2);
}

// What the program writes with WriteErrorLine reaches the log while it
// listens, and only then.
TEST(RunLogTest, ListensToTheProgramsErrorLinesWhileListening) {
  RunLog log;
  {
    ErrorLineListening listening(&log);
    WriteErrorLine("larkspire: PHP Warning:  Undefined variable $x in /s/a.php on line 2");
    WriteErrorLine("larkspire: PHP Notice:  n in /s/a.php on line 3");
  }
  WriteErrorLine("larkspire: not heard");
  const auto kept = log.After(0);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].kind, LogKind::kProblem);
  EXPECT_EQ(kept[1].kind, LogKind::kNote);
  EXPECT_EQ(log.ProblemCount(), 1u);
}

// Lines from many threads: each gets one number, none is lost, and each
// thread's lines keep their order.
TEST(RunLogTest, LinesOfManyThreadsAreNumberedOnceEach) {
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  RunLog log({}, kThreads * kLines);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) {
        log.Add(i % 3 == 0 ? LogKind::kProblem : LogKind::kRequest,
                std::to_string(t) + " " + std::to_string(i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto kept = log.After(0);
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].number, i + 1);
    const auto blank = kept[i].text.find(' ');
    const int t = std::stoi(kept[i].text.substr(0, blank));
    EXPECT_EQ(std::stoi(kept[i].text.substr(blank + 1)), next[t]++);
  }
  EXPECT_EQ(log.ProblemCount(), static_cast<std::uint64_t>(kThreads * ((kLines + 2) / 3)));
}

}  // namespace
}  // namespace larkspire::platform
