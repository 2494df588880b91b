/*
 * Splits the profiles' "php." settings by when PHP can take them. CommonPhpSettings and
 * AllPhpIniLines work from the INI file alone, so they need no engine; RequestPhpSettings asks the
 * gateway about one profile's settings and compares them with those given at the start. No state
 * is kept between calls: `start_settings` must be what the running engine was really given, or
 * start-only settings are misjudged.
 */
#include "shell/php_settings.h"

#include <algorithm>
#include <stdexcept>

namespace larkspire::shell {

namespace {

std::string KeyOf(const PhpSetting& setting) {
  return std::string(kPhpKeyPrefix) + setting.name + "=" + setting.value;
}

}  // namespace

std::vector<PhpSetting> CommonPhpSettings(const platform::IniFile& ini,
                                          const std::vector<std::string>& profiles) {
  if (profiles.empty()) return {};
  // The first profile sets the order of the result, and each further one can only remove from it.
  // With a=1, b=2 in the first and a=1, b=3 in the second, only a=1 stays: name and value must
  // both match.
  std::vector<PhpSetting> common = ReadPhpSettings(ini, profiles.front());
  for (std::size_t i = 1; i < profiles.size(); ++i) {
    const auto others = ReadPhpSettings(ini, profiles[i]);
    std::erase_if(common, [&others](const PhpSetting& setting) {
      return std::find(others.begin(), others.end(), setting) == others.end();
    });
  }
  return common;
}

std::string PhpIniLines(const std::vector<PhpSetting>& settings) {
  std::string lines;
  for (const auto& setting : settings) lines += setting.name + "=" + setting.value + "\n";
  return lines;
}

std::string AllPhpIniLines(const platform::IniFile& ini, const std::vector<std::string>& profiles) {
  std::string lines;
  for (const auto& profile : profiles) lines += PhpIniLines(ReadPhpSettings(ini, profile));
  return lines;
}

std::string RequestPhpSettings(const std::vector<PhpSetting>& settings,
                               const std::vector<PhpSetting>& start_settings,
                               const php::Gateway& gateway, std::string_view where,
                               std::vector<std::string>& warnings, bool refuse,
                               std::vector<PhpSetting>* own_start_settings) {
  using Scope = php::Gateway::SettingScope;
  std::vector<PhpSetting> per_request;
  for (const auto& setting : settings) {
    // Tested inside the loop so that each setting gets its own warning. With PHP off the result is
    // empty, and even `refuse` does not throw.
    if (!gateway.Active()) {
      warnings.push_back(std::string(where) + KeyOf(setting) + ": PHP is not running; ignored");
      continue;
    }
    // Asked before the scope, so that a refused value reaches neither the request lines nor
    // `own_start_settings`.
    if (const auto reason = gateway.RefusalOf(setting.name, setting.value)) {
      const std::string text = std::string(where) + KeyOf(setting) + ": PHP refuses it: " + *reason;
      if (refuse) throw std::runtime_error(text);
      // One the engine was given at its start has been read as PHP reads
      // it; the profile's requests are not given it again.
      const bool at_start =
          std::find(start_settings.begin(), start_settings.end(), setting) != start_settings.end();
      warnings.push_back(at_start ? text : text + "; ignored");
      continue;
    }
    switch (gateway.ScopeOf(setting.name)) {
      case Scope::kUnknown:
        warnings.push_back(std::string(where) + KeyOf(setting) + ": PHP has no setting " +
                           setting.name + "; ignored");
        break;
      case Scope::kStartOnly:
        // Already in force when name and value both match: after a start with x=1, x=1 passes
        // silently, while x=2 needs a new start or throws.
        if (std::find(start_settings.begin(), start_settings.end(), setting) !=
            start_settings.end()) {
          break;
        }
        if (own_start_settings != nullptr) {
          own_start_settings->push_back(setting);
        } else {
          throw std::runtime_error(
              KeyOf(setting) + ": PHP takes " + setting.name +
              " only when it starts; give it the same value in every profile, or set it in "
              "php.ini.");
        }
        break;
      case Scope::kPerRequest: per_request.push_back(setting); break;
    }
  }
  return PhpIniLines(per_request);
}

}  // namespace larkspire::shell
