// An engine start-up that fails is undone: the runner stays inactive, and a
// later start in the same process works. A process of its own, so the
// first start-up of the engine is the failing one.

#include <gtest/gtest.h>

#include "php/engine.h"
#include "php/gateway.h"
#include "php_site.h"

namespace larkspire::php::testing {
namespace {

using larkspire::testing::RawResponse;

TEST(PhpStartFailure, AFailedStartIsUndoneAndALaterStartWorks) {
  Gateway runner(kTestServerSoftware);
  runner.ini_path = (FixturesDir() / "retired_directive.ini").string();
  runner.Start();
  ASSERT_TRUE(Engine::Process().LibraryLoaded());
  EXPECT_FALSE(runner.Active());
  EXPECT_FALSE(Engine::Process().Active());

  // Inactive: a script is answered 503 with the reason, never with its
  // source; the start line says the same.
  const std::string reason = "start-up of libphp.so failed: PHP engine's module did not start";
  EXPECT_EQ(runner.InactiveReason(), reason);
  EXPECT_EQ(runner.Summary(), "PHP off: " + reason);
  {
    PhpSite site(SiteDir().string(), &runner);
    RawResponse refused = Get(site.Port(), "/echo.php");
    EXPECT_EQ(refused.status_code, 503) << refused.raw;
    EXPECT_NE(refused.body.find("PHP is not available: " + reason + "."), std::string::npos)
        << refused.body;
    EXPECT_EQ(refused.body.find("hello from php"), std::string::npos);
    site.Stop();
  }

  runner.ini_path = (FixturesDir() / "php.ini").string();
  runner.Start();
  ASSERT_TRUE(runner.Active());
  {
    PhpSite site(SiteDir().string(), &runner);
    RawResponse r = Get(site.Port(), "/echo.php");
    EXPECT_EQ(r.status_code, 200) << r.raw;
    EXPECT_EQ(r.body, "hello from php");
    site.Stop();
  }

  // A second runner cannot start the engine the first one runs.
  Gateway other(kTestServerSoftware);
  other.Start();
  EXPECT_FALSE(other.Active());
  other.Stop();
  EXPECT_TRUE(Engine::Process().Active());

  runner.Stop();
  EXPECT_FALSE(runner.Active());
  EXPECT_FALSE(Engine::Process().Active());
}

}  // namespace
}  // namespace larkspire::php::testing
