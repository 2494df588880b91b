#include "engine_environment.h"

#include <gtest/gtest.h>

#include <memory>

namespace larkspire::php::testing {
namespace {

std::unique_ptr<Gateway> runner;
std::unique_ptr<PhpSite> site;

class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    runner = std::make_unique<Gateway>();
    runner->ServerAdmin = kTestServerAdmin;
    runner->IniPath = (fixtures_dir() / "php.ini").string();
    runner->Loaded();
    site = std::make_unique<PhpSite>(site_dir().string(), runner.get());
    runner->SetServer(&site->server());
  }
  // The exit order: listener first, then the engine.
  void TearDown() override {
    site->stop();
    runner->Notification(&site->server(), TOperation::opRemove);
    site.reset();
    runner.reset();
  }
};

// gtest owns the environment.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(std::make_unique<EngineEnvironment>().release());

}  // namespace

Gateway& engine_runner() { return *runner; }
PhpSite& engine_site() { return *site; }

}  // namespace larkspire::php::testing
