// A php.ini that turns the opcode cache off and sets its timestamp checks:
// its values hold over the program's development defaults.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine_environment.h"

namespace larkspire::php::testing {
namespace {

using larkspire::testing::RawResponse;

TEST(PhpOpcacheOff, PhpIniThatTurnsItOffAndSetsItsChecksIsObeyed) {
  RawResponse r = Get(EngineSite().Port(), "/opcache.php");
  ASSERT_EQ(r.status_code, 200) << r.raw;
  std::map<std::string, std::string> report = NameValueLines(r.body);
  if (report["loaded"] != "yes") GTEST_SKIP() << "opcache is not loaded into this engine";
  EXPECT_EQ(report["status"], "false");
  EXPECT_EQ(report["enabled"], "no");
  EXPECT_EQ(report["validate_timestamps"], "0");
  EXPECT_EQ(report["revalidate_freq"], "60");
  EXPECT_EQ(report["sapi"], "php4Indy");
}

}  // namespace
}  // namespace larkspire::php::testing
