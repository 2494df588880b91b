#pragma once
// The user locale's date and number texts, as the listing page uses them.

#include <array>
#include <string>

namespace larkspire::platform {

struct LocaleInfo {
  std::array<std::string, 12> short_month_names;  // "Jan" .. "Dec" in English
  std::string thousands_separator;                // "," where the locale has none
  std::string decimal_mark;                       // "." where the locale has none
  std::string time_separator;                     // ":" where the locale has none

  // "Jan".."Dec", ",", ".", ":".
  static LocaleInfo Fallback();
  // The texts of a named locale ("de_DE.UTF-8"); an empty name takes the
  // environment (LC_ALL, then LC_TIME / LC_NUMERIC, then LANG). Whatever the
  // locale lacks, or a locale that is not installed, gives the fallbacks.
  static LocaleInfo FromLocale(const std::string& name);
  // The user's locale, read once for the whole process (thread-safe).
  static const LocaleInfo& User();
};

}  // namespace larkspire::platform
