// The engine's life in one process, and scripts that fail.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "engine_environment.h"
#include "php/engine.h"

namespace larkspire::php::testing {
namespace {

using larkspire::testing::RawResponse;

// Runs a real script through the shared site, to show that what a test just did left the engine
// usable. The checks do not abort, so a caller carries on after a failure.
void ExpectStillServing() {
  RawResponse r = Get(EngineSite().Port(), "/echo.php");
  EXPECT_EQ(r.status_code, 200) << r.raw;
  EXPECT_EQ(r.body, "hello from php");
}

TEST(PhpLifecycle, TheEngineOfTheExpectedBuildIsActive) {
  ASSERT_TRUE(EngineRunner().Active());
  // Only the exact value 1 means thread-safe; another value, even an empty one, expects an engine
  // in workers. Unset, the test still has checked that the engine is active before it skips.
  const char* expect = std::getenv("LARKSPIRE_EXPECT_ZTS");
  if (expect == nullptr) GTEST_SKIP() << "no engine build named";
  const bool thread_safe = std::string(expect) == "1";
  // The thread-safe engine runs in this process; Debian's in workers.
  EXPECT_EQ(EngineRunner().InWorkers(), !thread_safe);
  if (thread_safe) {
    EXPECT_TRUE(Engine::Process().ThreadSafe());
  }
}

// What the start line says of the engine: its version (the library's own,
// not the headers') and how many scripts run at once.
TEST(PhpLifecycle, TheSummaryNamesTheEngineThatServes) {
  ASSERT_TRUE(EngineRunner().Active());
  EXPECT_EQ(EngineRunner().InactiveReason(), "");
  const std::size_t at_once = EngineRunner().ScriptsAtOnce();
  std::string expected;
  if (EngineRunner().InWorkers()) {
    expected = at_once == 1
                   ? ", one script at a time"
                   : ", " + std::to_string(at_once) + " scripts at once in worker processes";
  } else if (Engine::Process().ThreadSafe()) {
    expected =
        " thread-safe, " + std::to_string(Engine::Process().ThreadCount()) + " scripts at once";
  } else {
    expected = ", one script at a time";
  }
  const std::string summary = EngineRunner().Summary();
  // Must stop the test on failure, since the cut below relies on both ends having matched. The
  // start "PHP 8.2." is 8 characters long, so in "PHP 8.2.29, one script at a time", 32 characters
  // with an ending of 22, the cut takes 32 - 8 - 22 = 2 characters: "29". A release such as
  // "29-dev" would fail the digits check.
  ASSERT_TRUE(summary.starts_with("PHP 8.2.") && summary.ends_with(expected)) << summary;
  const std::string release = summary.substr(8, summary.size() - 8 - expected.size());
  EXPECT_TRUE(!release.empty() && release.find_first_not_of("0123456789") == std::string::npos)
      << summary;
  if (!EngineRunner().InWorkers()) {
    EXPECT_GE(Engine::Process().ThreadCount(), Engine::Process().ThreadSafe() ? 2u : 1u);
  }
}

TEST(PhpLifecycle, StartingAnActiveEngineAgainFails) {
  // An exception of another type is not caught here and fails the test through the framework. The
  // refused start must also leave the running engine as it was, which the checks after the block
  // ask.
  try {
    EngineRunner().Start();
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "PHP engine already active");
  }
  EXPECT_TRUE(EngineRunner().Active());
  ExpectStillServing();
}

TEST(PhpLifecycle, StoppingAnInactiveRunnerLeavesTheEngineAlone) {
  {
    // The inner block makes the destructor run before the script is requested, so both ways of
    // stopping, by call and by destruction, are covered.
    Gateway other(kTestServerSoftware);
    EXPECT_FALSE(other.Active());
    other.Stop();
    EXPECT_FALSE(other.Active());
  }  // and its destructor
  ExpectStillServing();
}

TEST(PhpLifecycle, TheWorkingDirectoryIsKept) {
  const std::filesystem::path before = std::filesystem::current_path();
  // If the process already stood in the site's folder, a script run that moved it there would go
  // unnoticed.
  ASSERT_NE(before, SiteDir());
  ExpectStillServing();
  EXPECT_EQ(std::filesystem::current_path(), before);
}

TEST(PhpLifecycle, IndexPhpIsChosenWhileActive) {
  RawResponse r = Get(EngineSite().Port(), "/plain/");
  EXPECT_EQ(r.body, "the engine ran") << r.raw;
}

TEST(PhpLifecycle, FailingScriptsAreAnsweredAndTheServerGoesOn) {
  struct Case {
    std::string mode;
    std::string body_part;
  };
  // The body part is compared for exit alone, which ends a script normally: 200, with the output
  // made before it. The other modes must give 500, and their bodies are only searched for text
  // past the point of failure.
  const Case cases[] = {{"fatal", ""}, {"exception", ""}, {"exit", "before exit"}, {"timeout", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    RawResponse r = Get(EngineSite().Port(), "/fail.php?mode=" + c.mode);
    ASSERT_TRUE(r.parsed) << r.raw;
    EXPECT_EQ(r.body.find("not reached"), std::string::npos);
    if (c.mode == "exit") {
      EXPECT_EQ(r.status_code, 200);
      EXPECT_EQ(r.body, c.body_part);
    } else {
      EXPECT_EQ(r.status_code, 500) << r.raw;
    }
    // Asked after each mode and inside its trace, so an engine that stops serving is reported
    // under the mode that broke it.
    ExpectStillServing();
  }
}

}  // namespace
}  // namespace larkspire::php::testing
