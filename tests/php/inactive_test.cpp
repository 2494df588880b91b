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
using larkspire::testing::ReadFile;

// What the site of an inactive gateway answers: 503 with the reason for
// every request that would run a script (the file, a folder's index.php, a
// path through a script), with no byte of the source; files still serve.
void ExpectScriptsUnavailable(Gateway& runner, const std::string& reason) {
  EXPECT_EQ(runner.InactiveReason(), reason);
  EXPECT_EQ(runner.Summary(), "PHP off: " + reason);
  PhpSite site(SiteDir().string(), &runner);
  for (const char* target : {"/plain/index.php", "/plain/", "/echo.php/more", "/Docs/A.PHP"}) {
    SCOPED_TRACE(target);
    RawResponse refused = Get(site.Port(), target);
    EXPECT_EQ(refused.status_code, 503) << refused.raw;
    EXPECT_EQ(refused.Header("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_NE(refused.body.find("PHP is not available: " + reason + "."), std::string::npos)
        << refused.body;
    EXPECT_EQ(refused.body.find("<?php"), std::string::npos);
    EXPECT_EQ(refused.body.find("echo"), std::string::npos);
  }
  RawResponse file = Get(site.Port(), "/static.txt");
  EXPECT_EQ(file.status_code, 200) << file.raw;
  EXPECT_EQ(file.body, ReadFile(SiteDir() / "static.txt"));
}

TEST(PhpInactive, AMissingLibraryAnswersScriptsWith503) {
  Gateway runner(kTestServerSoftware);
  runner.library_name = "libphp-not-installed.so";
  ::testing::internal::CaptureStderr();
  runner.Start();
  // As without PHP installed: nothing to report.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(runner.Active());
  EXPECT_FALSE(Engine::Process().LibraryLoaded());
  runner.Stop();  // no engine to call: nothing happens
  ExpectScriptsUnavailable(runner, "libphp-not-installed.so not found");
}

// "libphp.so" is on the search path in this test: a fault that kept the
// refused library, or loaded another, would show as a loaded engine.
TEST(PhpInactive, AnEngineLackingAnEntryPointIsRefusedAndAnswersScriptsWith503) {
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
    ExpectScriptsUnavailable(runner, c.library + " lacks " + c.lacking);
  }
}

TEST(PhpInactive, AScriptOnAGatewayThatNeverStartedFailsLoudly) {
  Gateway runner(kTestServerSoftware);
  EXPECT_EQ(runner.InactiveReason(), "not started");
  http::Connection context(platform::UniqueFd{}, "127.0.0.1", 1234, 80);
  http::Request request;
  request.path = "/echo.php";
  http::Response response(kTestServerSoftware);
  try {
    runner.Run({(SiteDir() / "echo.php").string(), SiteDir().string(), "/echo.php", {}, {}},
               context, request, response);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "PHP engine not active");
  }
  EXPECT_EQ(response.body_stream, nullptr);
}

}  // namespace
}  // namespace larkspire::php::testing
