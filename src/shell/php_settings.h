#pragma once
// The profiles' PHP settings ("php.NAME=VALUE"): those given to the engine
// at its start, and those set for each request of the profile applied.

#include <string>
#include <string_view>
#include <vector>

#include "php/gateway.h"
#include "platform/ini_file.h"
#include "shell/profiles.h"

namespace larkspire::shell {

// The settings every one of `profiles` gives, with the same value: the
// engine takes them at its start, where settings PHP allows to change only
// then (PHP_INI_SYSTEM) are given.
std::vector<PhpSetting> CommonPhpSettings(const platform::IniFile& ini,
                                          const std::vector<std::string>& profiles);

// The settings as php.ini lines: "NAME=VALUE", one a line.
std::string PhpIniLines(const std::vector<PhpSetting>& settings);

// The lines of a profile's settings set for each of its requests, as the
// started engine takes them. A setting the engine lacks, or any while it
// does not run, adds a line to `warnings` (beginning with `where`) and is
// left out; one PHP takes only at its start is left out when the start
// gave it the same value. One the start did not give so is added to
// `own_start_settings` when given (the engine can be started anew with
// them); without, it throws std::runtime_error. A value the engine refused
// when it started (Gateway::RefusalOf) is named with PHP's reason: in
// `warnings` (with "; ignored" when it is left out: one the start did not
// give), unless `refuse` (a switch to the profile), which throws
// std::runtime_error "<where>php.NAME=VALUE: PHP refuses it: <reason>".
std::string RequestPhpSettings(const std::vector<PhpSetting>& settings,
                               const std::vector<PhpSetting>& start_settings,
                               const php::Gateway& gateway, std::string_view where,
                               std::vector<std::string>& warnings, bool refuse = false,
                               std::vector<PhpSetting>* own_start_settings = nullptr);

// Every setting of every one of `profiles`, as php.ini lines, for the
// engine to check at its start (Gateway::checked_settings).
std::string AllPhpIniLines(const platform::IniFile& ini, const std::vector<std::string>& profiles);

}  // namespace larkspire::shell
