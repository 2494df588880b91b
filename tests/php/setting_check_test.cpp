// The engine's own check of a site's settings, run once it has started
// (in the zygote with Debian's engine): what it refuses and why, and that
// the check leaves the engine's settings as they were.

#include <gtest/gtest.h>

#include <string>

#include "engine_environment.h"

namespace larkspire::php::testing {
namespace {

using larkspire::testing::RawResponse;

TEST(PhpSettingCheck, TheEngineSaysWhichValuesItRefusesAndWhy) {
  for (const CheckedSetting& setting : kCheckedSettings) {
    SCOPED_TRACE(std::string(setting.name) + "=" + setting.value);
    const auto refusal = EngineRunner().RefusalOf(setting.name, setting.value);
    const std::string expected = setting.reason_holds;
    if (expected.empty()) {
      EXPECT_FALSE(refusal.has_value()) << *refusal;
      continue;
    }
    ASSERT_TRUE(refusal.has_value());
    EXPECT_NE(refusal->find(expected), std::string::npos) << *refusal;
    // PHP's words without its place in a file that is none.
    EXPECT_EQ(refusal->find("Unknown on line"), std::string::npos) << *refusal;
  }
  // A value not checked is not refused.
  EXPECT_FALSE(EngineRunner().RefusalOf("memory_limit", "1G").has_value());
}

// Every value the check set has been put back: a request sees php.ini's.
TEST(PhpSettingCheck, TheCheckLeavesTheSettingsAsTheyWere) {
  const RawResponse r =
      Get(EngineSite().Port(),
          "/ini.php?n[]=memory_limit&n[]=error_reporting&n[]=date.timezone&n[]=zend.assertions"
          "&n[]=max_execution_time&n[]=include_path");
  ASSERT_EQ(r.status_code, 200) << r.raw;
  EXPECT_EQ(r.body,
            "memory_limit=128M\n"
            "error_reporting=" +
                std::to_string(32767) +
                "\n"
                "date.timezone=UTC\n"
                "zend.assertions=1\n"
                "max_execution_time=30\n"
                "include_path=.:/usr/share/php\n");
}

}  // namespace
}  // namespace larkspire::php::testing
