#pragma once
// Whether the started engine takes a site's PHP settings ("php.NAME=VALUE"
// of a profile), asked of the engine itself, so that a mistake is named
// with its profile and key rather than left to PHP's own message at each
// request ("... in Unknown on line 0") or to nothing at all.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace larkspire::php {

// A setting the engine refuses, and why.
struct SettingRefusal {
  std::string name;
  std::string value;  // as given, before the engine's parser read it
  // PHP's own words ("Invalid "memory_limit" setting. Invalid quantity
  // ..."), or ours where PHP says nothing ("E_AL is no PHP constant").
  std::string reason;
  // Every message PHP gave meanwhile, the reason among them.
  std::vector<std::string> messages;
};

// Checks each "NAME=VALUE" line of `lines` (php.ini lines) that names a
// setting of `modes` (Engine::SettingModes): the engine's INI parser
// must read it; an expression (with |, &, ^, ~, ! or parentheses), and
// the value of error_reporting, which PHP reads as a number without a
// word, must name only constants PHP has; and a setting a site may set for
// its requests (PHP_INI_PERDIR or PHP_INI_USER) is set as a request's
// would be, and must be taken without a warning or a failure from the
// setting's own check. What PHP writes meanwhile is taken as the reason,
// never written. The settings are restored at once.
//
// On the thread that started the engine, right after the start, before
// any request runs anywhere: the engine's settings and its error hook are
// changed for the span of the check.
std::vector<SettingRefusal> CheckSettings(std::string_view lines,
                                          const std::unordered_map<std::string, int>& modes);

// The words of a constant that `value` names (as the engine's INI scanner
// reads a bare word: a letter or "_", then letters, digits and "_"),
// outside quotes, that PHP does not know; and whether the value is an
// expression. Without the engine: `known` says whether a word names a
// constant.
struct ConstantWords {
  std::vector<std::string> unknown;
  bool expression = false;
};
ConstantWords UnknownConstants(std::string_view value, bool (*known)(std::string_view word));

}  // namespace larkspire::php
