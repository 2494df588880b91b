#pragma once
// Reading a configuration profile: which profiles the menu offers, the
// "porta" conversion and the "root" resolution.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_reader.h"

namespace larkspire::shell {

// The profile applied when the file offers no choice.
inline constexpr std::string_view kDefaultProfile = "default";
// The port used when "porta" is missing or does not convert.
inline constexpr std::int32_t kDefaultPort = 80;
// The longest document root accepted (the platform's path limit, its zero
// byte excluded).
std::size_t MaxRootLength();

struct ProfileSettings {
  std::int32_t port = kDefaultPort;
  std::string document_root;
  // The front controller ("fallback"): the URL path of a .php file under
  // the root, run for paths that name nothing; empty: none.
  std::string fallback;
  // "log": one line per answered request on standard error, without a
  // display; "log=off" turns it off.
  bool request_log = true;
  // The longest request body accepted ("maxbody").
  std::uint64_t maxbody = http::kMaxBodyBytes;
};

// The profiles the menu offers: every section when there are two or more,
// none otherwise (then kDefaultProfile is applied).
std::vector<std::string> MenuProfiles(std::vector<std::string> sections);

// A whole number: optional "+" or "-", then decimal digits, or hexadecimal
// digits after "0x", "0X", "$", "x" or "X". Anything else, or a value outside
// the 32-bit signed range, gives kDefaultPort.
std::int32_t ParsePort(std::string_view text);

// "maxbody": a decimal count of bytes, optionally followed by K, M or G
// (times 1024, 1024^2, 1024^3, in either case), blanks around it dropped.
// None for anything else, or for a value beyond 2^63 - 1 bytes.
std::optional<std::uint64_t> ParseMaxBody(std::string_view text);

// The root text made absolute against `working_directory`, "." and ".."
// segments resolved, without a trailing "/" (the top folder stays "/").
// Throws std::runtime_error when the result is longer than max_root_length().
std::string ResolveRoot(std::string_view root_text, const std::string& working_directory);

// Reads the profile's "porta", "root", "fallback" and "log" from the
// configuration file (opened anew on every call). A missing or empty "root"
// means `program_dir`. Throws std::runtime_error, naming the key and its value,
// for a "fallback" that names no .php file under the root and for a "log"
// other than "on" or "off".
ProfileSettings ReadProfile(const std::string& configuration_file, std::string_view profile,
                            const std::string& program_dir, const std::string& working_directory);

}  // namespace larkspire::shell
