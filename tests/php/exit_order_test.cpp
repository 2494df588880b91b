// Stopping the listener while a script runs, then the engine.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "php/gateway.h"
#include "php/zygote.h"
#include "php_site.h"

namespace larkspire::php::testing {
namespace {

// Debian's engine in worker processes, as the program runs it: the
// listener stops without waiting for the script, whose worker the engine's
// stop ends.
TEST(PhpExitOrder, ListenerStopsWhileAScriptRunsThenTheEngine) {
  Gateway runner(kTestServerSoftware);
  runner.UseZygote(Zygote::Fork());
  runner.ini_path = (FixturesDir() / "php.ini").string();
  runner.Start();
  ASSERT_TRUE(runner.Active());
  PhpSite site(SiteDir().string(), &runner);

  larkspire::testing::TempDir dir;
  const std::filesystem::path marker = dir.Path() / "started";
  larkspire::testing::ClientSocket client(site.Port());
  client.Send("GET /slow.php?marker=" + QueryEncode(marker.string()) +
              " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(std::filesystem::exists(marker)) << "the script did not start";

  site.Stop();  // returns once the script's thread (in this process) has ended
  EXPECT_EQ(site.HttpServer().ConnectionCount(), 0u);
  if (!runner.InWorkers()) {
    EXPECT_TRUE(client.WaitClosed(std::chrono::seconds(5)));
  }

  runner.Stop();
  EXPECT_FALSE(runner.Active());
  EXPECT_TRUE(client.WaitClosed(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace larkspire::php::testing
