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

// Settings the tests' gateway checks once its engine has started
// (Gateway::checked_settings), and what its refusal says: a part of the
// reason, or empty for a value the engine takes.
struct CheckedSetting {
  const char* name;
  const char* value;
  const char* reason_holds;
};
inline constexpr CheckedSetting kCheckedSettings[] = {
    {"memory_limit", "lots", "Invalid \"memory_limit\" setting. Invalid quantity \"lots\""},
    {"memory_limit", "256M", ""},
    {"error_reporting", "E_AL", "E_AL is no PHP constant"},
    {"error_reporting", "E_ALL & ~E_NOTIC", "E_NOTIC is no PHP constant"},
    {"error_reporting", "E_ALL & ~E_NOTICE", ""},
    {"error_reporting", "32767", ""},
    {"error_reporting", "E_ALL & (", "PHP cannot read the value: syntax error"},
    {"max_execution_time", "E_ALL | 1", ""},
    {"date.timezone", "Europe/Lisbon", ""},
    {"date.timezone", "Mars/Olympus", "Invalid date.timezone value 'Mars/Olympus'"},
    {"zend.assertions", "-1", "zend.assertions may be completely enabled or disabled only"},
    {"display_errors", "On", ""},
    {"include_path", "\"/a:/b\"", ""},
};

Gateway& EngineRunner();
PhpSite& EngineSite();

}  // namespace larkspire::php::testing
