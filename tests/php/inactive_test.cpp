// Gateways whose engine never starts.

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

TEST(PhpInactive, AScriptOnAGatewayThatNeverStartedFailsLoudly) {
  Gateway runner(kTestServerSoftware);
  http::Connection context(-1, "127.0.0.1", 1234, 80);
  http::Request request;
  request.path = "/echo.php";
  http::Response response(kTestServerSoftware);
  try {
    runner.Run((SiteDir() / "echo.php").string(), context, request, response,
               SiteDir().string(), "/echo.php", {});
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "PHP engine not active");
  }
  EXPECT_EQ(response.body_stream, nullptr);
}

}  // namespace
}  // namespace larkspire::php::testing
