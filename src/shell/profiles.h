#pragma once
// Reading a configuration profile: which profiles the menu offers, the
// "porta" conversion, the "root" resolution, the keys a profile may hold and
// the warning for each value that falls back to a default.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handler/allowed_hosts.h"
#include "http/request_reader.h"
#include "http/server.h"
#include "platform/ini_file.h"

namespace larkspire::shell {

// The profile applied when the file offers no choice.
inline constexpr std::string_view kDefaultProfile = "default";
// The port used when "porta" is missing or does not convert.
inline constexpr std::int32_t kDefaultPort = 80;
// The longest document root accepted (the platform's path limit, its zero
// byte excluded).
std::size_t MaxRootLength();

// Every key a profile may hold, for the warning about any other ("did you
// mean ...?"). A key ending in "." names a family: "php." stands for every
// "php.NAME".
inline constexpr std::array<std::string_view, 11> kProfileKeys = {
    "porta", "root",    "fallback",       "log",          "maxbody", "listen",
    "hosts", "workers", "workerrequests", "workermemory", "php."};
// The family of PHP settings: "php.NAME=VALUE".
inline constexpr std::string_view kPhpKeyPrefix = "php.";

// One "php.NAME=VALUE" of a profile: PHP's setting NAME for its scripts.
struct PhpSetting {
  std::string name;
  std::string value;
  bool operator==(const PhpSetting&) const = default;
};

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
  // The "php." keys, in file order.
  std::vector<PhpSetting> php_settings;
  // One line for each value that fell back to a default or was changed on
  // the way, naming the file, the profile and the key: "<file> [<profile>]:
  // porta=abc is not a port number; using 80".
  std::vector<std::string> warnings;
  // Where the listener takes connections ("listen"), as http::Binding's
  // address: http::kLoopbackAddresses, this machine only ("localhost", and
  // without the key, so that a file that is missing or not read never
  // serves the network); empty, every address ("all"); or one IP address.
  std::string listen = std::string(http::kLoopbackAddresses);
  // Host names a request may name besides the built-in ones ("hosts").
  handler::AllowedHosts hosts;
  // The PHP worker processes ("workers", 1 to kMaxWorkers) for an engine
  // without thread safety; none: one per processor, 2 to 8.
  std::optional<std::size_t> workers;
  // "workerrequests": requests a worker serves before it is replaced (0:
  // no limit); "workermemory": the memory of its own (bytes, K/M/G as
  // "maxbody") above which it is replaced after a request (0: no limit).
  std::optional<std::uint64_t> worker_requests;
  std::optional<std::uint64_t> worker_memory;
};

inline constexpr std::size_t kMaxWorkers = 64;

// The profiles the menu offers: every section when there are two or more,
// none otherwise (then kDefaultProfile is applied).
std::vector<std::string> MenuProfiles(std::vector<std::string> sections);

// A whole number: optional "+" or "-", then decimal digits, or hexadecimal
// digits after "0x", "0X", "$", "x" or "X". Anything else, or a value outside
// the 32-bit signed range, gives kDefaultPort.
std::int32_t ParsePort(std::string_view text);
// The same conversion; none where ParsePort falls back to kDefaultPort.
std::optional<std::int32_t> ConvertPort(std::string_view text);

// The known key (kProfileKeys, a family's key with the same NAME) that
// `key` most likely misspells, compared without regard to case; none when
// no key is close.
std::optional<std::string> SuggestKey(std::string_view key);

// The "php." keys of a section as settings, in file order.
std::vector<PhpSetting> ReadPhpSettings(const platform::IniFile& ini, std::string_view profile);

// "maxbody": a decimal count of bytes, optionally followed by K, M or G
// (times 1024, 1024^2, 1024^3, in either case), blanks around it dropped.
// None for anything else, or for a value beyond 2^63 - 1 bytes.
std::optional<std::uint64_t> ParseMaxBody(std::string_view text);

// "listen": "localhost", "all" (either in any case) or one IPv4 or IPv6
// address (an IPv6 one with or without brackets), blanks around it
// dropped, as ProfileSettings::listen holds it; none for anything else.
std::optional<std::string> ParseListen(std::string_view text);

// The root text made absolute against `working_directory` ("~" or "~/" at
// its start taken from the user's home folder), "." and ".." segments
// resolved, without a trailing "/" (the top folder stays "/").
// Throws std::runtime_error when the result is longer than max_root_length().
std::string ResolveRoot(std::string_view root_text, const std::string& working_directory);

// Reads the profile's keys from the configuration file (opened anew on
// every call). A missing or empty "root" means `program_dir`; a "fallback"
// beginning with "~/" is a file under the user's home folder, which must
// lie under the root. Throws std::runtime_error, naming the key and its
// value, for a "fallback" that names no .php file under the root, a "log"
// other than "on" or "off", a "maxbody" that is no count of bytes, a
// "listen" that is no address, a "workers" that is no whole number from 1
// to kMaxWorkers and worker limits that are no counts. Values that fall
// back, unknown keys and a root that is no folder give warnings; a missing
// file or profile gives none (the caller tells).
ProfileSettings ReadProfile(const std::string& configuration_file, std::string_view profile,
                            const std::string& program_dir, const std::string& working_directory);

}  // namespace larkspire::shell
