// Runners whose engine never starts.

#include <gtest/gtest.h>

#include "http/connection.h"
#include "http/mime_types.h"
#include "php/engine.h"
#include "php/gateway.h"
#include "php_site.h"

namespace larkspire::php::testing {
namespace {

using larkspire::testing::RawResponse;

TEST(PhpInactive, ADesignedRunnerDoesNotTouchTheEngine) {
  {
    Gateway designed(true);
    designed.Loaded();
    EXPECT_FALSE(designed.Active());
  }
  // "libphp.so" is on the search path in this test: a load would succeed.
  EXPECT_FALSE(Engine::Process().LibraryLoaded());
}

TEST(PhpInactive, AMissingLibraryLeavesPhpFilesPlain) {
  Gateway runner;
  runner.library_name = "libphp-not-installed.so";
  runner.Loaded();
  EXPECT_FALSE(runner.Active());
  EXPECT_FALSE(Engine::Process().LibraryLoaded());
  runner.StopEngine();  // no engine to call: nothing happens

  PhpSite site(SiteDir().string(), &runner);
  runner.SetServer(&site.HttpServer());
  RawResponse file = Get(site.Port(), "/plain/index.php");
  EXPECT_EQ(file.status_code, 200) << file.raw;
  EXPECT_EQ(file.body, "<?php echo \"the engine ran\"; ?>\n");
  // Not an index document either: the folder is listed.
  RawResponse folder = Get(site.Port(), "/plain/");
  EXPECT_EQ(folder.body.find("the engine ran"), std::string::npos);
  EXPECT_NE(folder.body.find("index.php"), std::string::npos) << folder.raw;
}

TEST(PhpInactive, WithoutAServerExecuteScriptTouchesNothing) {
  Gateway runner;
  EXPECT_EQ(runner.Server(), nullptr);
  http::Connection context(platform::UniqueFd{}, "127.0.0.1", 1234, 80);
  http::Request request;
  request.path = "/echo.php";
  http::Response response("Larkspire");
  runner.Run((SiteDir() / "echo.php").string(), context, request, response,
                       SiteDir().string(), "/echo.php", {});
  EXPECT_EQ(response.body_stream, nullptr);
  EXPECT_EQ(response.Status(), 200);
  EXPECT_TRUE(response.script_lines.Empty());
}

TEST(PhpInactive, RemovingTheServerClearsIt) {
  Gateway runner;
  http::Server server;
  http::Server other;
  runner.SetServer(&server);
  runner.Notification(&other, TOperation::kOpRemove);
  EXPECT_EQ(runner.Server(), &server);
  runner.Notification(&server, TOperation::kOpRemove);
  EXPECT_EQ(runner.Server(), nullptr);
}

}  // namespace
}  // namespace larkspire::php::testing
