// Runners whose engine never starts.

#include <gtest/gtest.h>

#include "http/context.h"
#include "http/mime_table.h"
#include "php/engine.h"
#include "php/tidphprunner.h"
#include "php_site.h"

namespace larkspire::php::testing {
namespace {

using larkspire::testing::RawResponse;

TEST(PhpInactive, ADesignedRunnerDoesNotTouchTheEngine) {
  {
    TidPHPRunner designed(true);
    designed.Loaded();
    EXPECT_FALSE(designed.EngineActive());
  }
  // "libphp.so" is on the search path in this test: a load would succeed.
  EXPECT_FALSE(PhpEngine::Process().LibraryLoaded());
}

TEST(PhpInactive, AMissingLibraryLeavesPhpFilesPlain) {
  TidPHPRunner runner;
  runner.LibraryName = "libphp-not-installed.so";
  runner.Loaded();
  EXPECT_FALSE(runner.EngineActive());
  EXPECT_FALSE(PhpEngine::Process().LibraryLoaded());
  runner.StopEngine();  // no engine to call: nothing happens

  PhpSite site(site_dir().string(), &runner);
  runner.SetServer(&site.server());
  RawResponse file = get(site.port(), "/plain/index.php");
  EXPECT_EQ(file.status_code, 200) << file.raw;
  EXPECT_EQ(file.body, "<?php echo \"the engine ran\"; ?>\n");
  // Not an index document either: the folder is listed.
  RawResponse folder = get(site.port(), "/plain/");
  EXPECT_EQ(folder.body.find("the engine ran"), std::string::npos);
  EXPECT_NE(folder.body.find("index.php"), std::string::npos) << folder.raw;
}

TEST(PhpInactive, WithoutAServerExecuteScriptTouchesNothing) {
  TidPHPRunner runner;
  EXPECT_EQ(runner.Server(), nullptr);
  http::TIdMimeTable mime_table;
  http::TIdContext context(-1, "127.0.0.1", 1234, 80);
  http::TIdHTTPRequestInfo request;
  request.Path = "/echo.php";
  http::TIdHTTPResponseInfo response(mime_table, "Larkspire", false);
  runner.ExecuteScript((site_dir() / "echo.php").string(), context, request, response,
                       site_dir().string(), "/echo.php", {});
  EXPECT_EQ(response.BodyStream, nullptr);
  EXPECT_EQ(response.StatusCode(), 200);
  EXPECT_TRUE(response.HeaderLines.Empty());
}

TEST(PhpInactive, RemovingTheServerClearsIt) {
  TidPHPRunner runner;
  http::TIdHTTPServer server;
  http::TIdHTTPServer other;
  runner.SetServer(&server);
  runner.Notification(&other, TOperation::opRemove);
  EXPECT_EQ(runner.Server(), &server);
  runner.Notification(&server, TOperation::opRemove);
  EXPECT_EQ(runner.Server(), nullptr);
}

}  // namespace
}  // namespace larkspire::php::testing
