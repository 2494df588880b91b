#pragma once
// The one engine of the test process: started once before the first test,
// shut down after the last (the engine cannot be started twice).

#include <cstdint>

#include "php/gateway.h"
#include "php_site.h"

namespace larkspire::php::testing {

inline constexpr const char* kTestServerAdmin = "admin@larkspire.test";
// The worker processes of the tests' gateway, on Debian's engine.
inline constexpr std::size_t kTestWorkers = 4;

Gateway& EngineRunner();
PhpSite& EngineSite();

}  // namespace larkspire::php::testing
