#include "engine_environment.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace larkspire::php::testing {
namespace {

std::unique_ptr<Gateway> runner;
std::unique_ptr<PhpSite> site;

class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    runner = std::make_unique<Gateway>(kTestServerSoftware);
    // As the program runs them: Debian's engine in worker processes, forked
    // from a zygote made while the process has one thread.
    runner->UseZygote(Zygote::Fork());
    runner->worker_count = kTestWorkers;
    runner->server_admin = kTestServerAdmin;
    runner->ini_path = (FixturesDir() / "php.ini").string();
    for (const CheckedSetting& setting : kCheckedSettings) {
      runner->checked_settings += std::string(setting.name) + "=" + setting.value + "\n";
    }
    runner->Start();
    site = std::make_unique<PhpSite>(SiteDir().string(), runner.get());
  }
  // The exit order: listener first, then the engine.
  void TearDown() override {
    site->Stop();
    site.reset();
    runner.reset();
  }
};

// gtest owns the environment.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(std::make_unique<EngineEnvironment>().release());

}  // namespace

Gateway& EngineRunner() { return *runner; }
PhpSite& EngineSite() { return *site; }

}  // namespace larkspire::php::testing
