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
  Gateway runner;
  runner.ini_path = (FixturesDir() / "retired_directive.ini").string();
  runner.Loaded();
  ASSERT_TRUE(Engine::Process().LibraryLoaded());
  EXPECT_FALSE(runner.Active());
  EXPECT_FALSE(Engine::Process().Active());

  // Inactive: .php files are served as they are.
  {
    PhpSite site(SiteDir().string(), &runner);
    runner.SetServer(&site.HttpServer());
    RawResponse plain = Get(site.Port(), "/echo.php");
    EXPECT_EQ(plain.body, "<?php\necho \"hello from php\";\n") << plain.raw;
    site.Stop();
    runner.SetServer(nullptr);
  }

  runner.ini_path = (FixturesDir() / "php.ini").string();
  runner.PrepareModule();
  runner.StartEngine();
  ASSERT_TRUE(runner.Active());
  {
    PhpSite site(SiteDir().string(), &runner);
    runner.SetServer(&site.HttpServer());
    RawResponse r = Get(site.Port(), "/echo.php");
    EXPECT_EQ(r.status_code, 200) << r.raw;
    EXPECT_EQ(r.body, "hello from php");
    site.Stop();
    runner.SetServer(nullptr);
  }

  // A second runner cannot start the engine the first one runs.
  Gateway other;
  other.Loaded();
  EXPECT_FALSE(other.Active());
  other.StopEngine();
  EXPECT_TRUE(Engine::Process().Active());

  runner.StopEngine();
  EXPECT_FALSE(runner.Active());
  EXPECT_FALSE(Engine::Process().Active());
}

}  // namespace
}  // namespace larkspire::php::testing
