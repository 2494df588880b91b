// Gateways whose engine never starts: no engine library, or one that lacks
// an entry point.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "http/connection.h"
#include "php/engine.h"
#include "php/gateway.h"
#include "php_site.h"

namespace larkspire::php::testing {
namespace {

using larkspire::testing::RawResponse;

// What the site of an inactive gateway answers: a .php file as it is, and
// a folder's listing, not its index.php.
void ExpectPhpFilesPlain(Gateway& runner) {
  PhpSite site(SiteDir().string(), &runner);
  RawResponse file = Get(site.Port(), "/plain/index.php");
  EXPECT_EQ(file.status_code, 200) << file.raw;
  EXPECT_EQ(file.body, "<?php echo \"the engine ran\"; ?>\n");
  RawResponse folder = Get(site.Port(), "/plain/");
  EXPECT_EQ(folder.body.find("the engine ran"), std::string::npos);
  EXPECT_NE(folder.body.find("index.php"), std::string::npos) << folder.raw;
}

TEST(PhpInactive, AMissingLibraryLeavesPhpFilesPlain) {
  Gateway runner(kTestServerSoftware);
  runner.library_name = "libphp-not-installed.so";
  ::testing::internal::CaptureStderr();
  runner.Start();
  // As without PHP installed: nothing to report.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(runner.Active());
  EXPECT_FALSE(Engine::Process().LibraryLoaded());
  runner.Stop();  // no engine to call: nothing happens
  ExpectPhpFilesPlain(runner);
}

// "libphp.so" is on the search path in this test: a fault that kept the
// refused library, or loaded another, would show as a loaded engine.
TEST(PhpInactive, AnEngineLackingAnEntryPointIsRefusedAndLeavesPhpFilesPlain) {
  struct Case {
    std::string library;
    std::string lacking;
  };
  const Case cases[] = {
      // Called for each request, once the engine has started.
      {LARKSPIRE_ENGINE_LACKING_EXECUTE, "php_execute_script"},
      // Of the thread-safe set: frees an engine thread's context.
      {LARKSPIRE_TS_ENGINE_LACKING_FREE_THREAD, "ts_free_thread"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    Gateway runner(kTestServerSoftware);
    runner.library_name = c.library;
    ::testing::internal::CaptureStderr();
    runner.Start();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "larkspire: PHP engine " + c.library + " lacks " + c.lacking + "\n");
    EXPECT_FALSE(runner.Active());
    EXPECT_FALSE(Engine::Process().LibraryLoaded());
    EXPECT_FALSE(Engine::Process().ThreadSafe());
    ExpectPhpFilesPlain(runner);
  }
}

TEST(PhpInactive, AScriptOnAGatewayThatNeverStartedFailsLoudly) {
  Gateway runner(kTestServerSoftware);
  http::Connection context(platform::UniqueFd{}, "127.0.0.1", 1234, 80);
  http::Request request;
  request.path = "/echo.php";
  http::Response response(kTestServerSoftware);
  try {
    runner.Run((SiteDir() / "echo.php").string(), context, request, response,
               SiteDir().string(), "/echo.php", {}, {});
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "PHP engine not active");
  }
  EXPECT_EQ(response.body_stream, nullptr);
}

}  // namespace
}  // namespace larkspire::php::testing
