// Stopping the listener while a script runs, then the engine.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "php/gateway.h"
#include "php_site.h"

namespace larkspire::php::testing {
namespace {

TEST(PhpExitOrder, ListenerStopsWhileAScriptRunsThenTheEngine) {
  Gateway runner;
  runner.IniPath = (fixtures_dir() / "php.ini").string();
  runner.Loaded();
  ASSERT_TRUE(runner.Active());
  PhpSite site(site_dir().string(), &runner);
  runner.SetServer(&site.server());

  larkspire::testing::TempDir dir;
  const std::filesystem::path marker = dir.path() / "started";
  larkspire::testing::ClientSocket client(site.port());
  client.send("GET /slow.php?marker=" + query_encode(marker.string()) +
              " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(std::filesystem::exists(marker)) << "the script did not start";

  site.stop();  // returns once the script's thread has ended
  EXPECT_EQ(site.server().ConnectionCount(), 0u);
  EXPECT_TRUE(client.wait_closed(std::chrono::seconds(5)));

  runner.SetServer(nullptr);
  runner.StopEngine();
  EXPECT_FALSE(runner.Active());
}

}  // namespace
}  // namespace larkspire::php::testing
