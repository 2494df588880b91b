#include "shell/profiles.h"

#include <climits>
#include <limits>
#include <optional>
#include <stdexcept>

#include "handler/script_paths.h"
#include "platform/ini_file.h"
#include "platform/path_expand.h"
#include "platform/text.h"

namespace larkspire::shell {

namespace {

int DigitValue(char c, int base) {
  int value = platform::HexDigitValue(c);
  return value < base ? value : -1;
}

// Removes a hexadecimal prefix; true when there was one.
bool TakeHexPrefix(std::string_view& text) {
  for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
    if (text.substr(0, prefix.size()) == prefix) {
      text.remove_prefix(prefix.size());
      return true;
    }
  }
  return false;
}

}  // namespace

std::size_t MaxRootLength() { return PATH_MAX - 1; }

std::vector<std::string> MenuProfiles(std::vector<std::string> sections) {
  if (sections.size() < 2) sections.clear();
  return sections;
}

std::int32_t ParsePort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const int base = TakeHexPrefix(text) ? 16 : 10;
  if (text.empty()) return kDefaultPort;
  // The magnitude may reach one more than the largest positive value.
  const std::int64_t limit =
      std::int64_t{std::numeric_limits<std::int32_t>::max()} + (negative ? 1 : 0);
  std::int64_t magnitude = 0;
  for (char c : text) {
    int digit = DigitValue(c, base);
    if (digit < 0) return kDefaultPort;
    magnitude = magnitude * base + digit;
    if (magnitude > limit) return kDefaultPort;
  }
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

std::optional<std::uint64_t> ParseMaxBody(std::string_view text) {
  text = platform::TrimBlanks(text);
  int shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k':
      case 'K': shift = 10; break;
      case 'm':
      case 'M': shift = 20; break;
      case 'g':
      case 'G': shift = 30; break;
      default: break;
    }
    if (shift != 0) text.remove_suffix(1);
  }
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kLimit = std::numeric_limits<std::int64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > kLimit) return std::nullopt;
  }
  if (value > (kLimit >> shift)) return std::nullopt;
  return value << shift;
}

std::string ResolveRoot(std::string_view root_text, const std::string& working_directory) {
  // The root is kept without a trailing "/", unless it is "/" itself.
  std::string root = platform::ExpandPath(root_text, working_directory);
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root.size() > MaxRootLength()) {
    throw std::runtime_error("The document root is longer than " + std::to_string(MaxRootLength()) +
                             " characters.");
  }
  return root;
}

ProfileSettings ReadProfile(const std::string& configuration_file, std::string_view profile,
                            const std::string& program_dir, const std::string& working_directory) {
  const auto ini = platform::IniFile::Load(configuration_file);
  ProfileSettings settings;
  settings.port = ParsePort(ini.ReadString(profile, "porta", ""));
  std::string root_text = ini.ReadString(profile, "root", program_dir);
  if (root_text.empty()) root_text = program_dir;
  settings.document_root = ResolveRoot(root_text, working_directory);

  const std::string fallback = ini.ReadString(profile, "fallback", "");
  if (!fallback.empty()) {
    const auto script = handler::FindFallbackScript(settings.document_root, fallback);
    if (!script) {
      throw std::runtime_error("fallback=" + fallback + ": no .php file of that path under " +
                               settings.document_root + ".");
    }
    settings.fallback = script->url.script_name;
  }

  const std::string log = ini.ReadString(profile, "log", "");
  if (platform::EqualsIgnoringCase(log, "off")) {
    settings.request_log = false;
  } else if (!log.empty() && !platform::EqualsIgnoringCase(log, "on")) {
    throw std::runtime_error("log=" + log + ": the value is on or off.");
  }

  const std::string maxbody = ini.ReadString(profile, "maxbody", "");
  if (!maxbody.empty()) {
    const auto bytes = ParseMaxBody(maxbody);
    if (!bytes) {
      throw std::runtime_error("maxbody=" + maxbody +
                               ": a count of bytes, optionally followed by K, M or G.");
    }
    settings.maxbody = *bytes;
  }
  return settings;
}

}  // namespace larkspire::shell
