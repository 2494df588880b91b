/*
 * Turns one section of the configuration file into ProfileSettings. ReadProfile loads the file
 * anew on each call, warns of keys it does not know, then takes the settings one by one through
 * the parsers above it. Bad input ends in one of two ways: an unknown key, a bad port or a root
 * that is no folder adds a warning and reading goes on, while a bad value of a setting such as
 * fallback, listen or workers throws, which discards the settings and warnings gathered so far.
 * The parsers keep no state and answer refused text with an empty optional.
 */
#include "shell/profiles.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <optional>
#include <stdexcept>

#include "handler/script_paths.h"
#include "http/server.h"
#include "platform/file_info.h"
#include "platform/ini_file.h"
#include "platform/path_expand.h"
#include "platform/text.h"

namespace larkspire::shell {

namespace {

// A digit the base lacks gives -1: 'a' is worth 10, so it is refused in base 10 and taken in base
// 16.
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

// The fewest insertions, removals, replacements and swaps of two
// neighbours that turn one text into the other.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b, so each cell
  // needs only cells filled before it.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t replace = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, replace});
      // A swap continues from the state before both letters: "potra" becomes "porta" at a cost of
      // 1, where two replacements would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// How far a key may be from a known one to be taken as its misspelling.
std::size_t MaxTypos(std::string_view known) { return known.size() <= 4 ? 1 : 2; }

// An entry of kProfileKeys ending in "." stands for a family of keys and matches by prefix. The
// bare prefix with no name after it is not a known key.
bool IsKnownKey(std::string_view key) {
  for (std::string_view known : kProfileKeys) {
    if (known.back() == '.'
            ? platform::StartsWithIgnoringCase(key, known) && key.size() > known.size()
            : platform::EqualsIgnoringCase(key, known)) {
      return true;
    }
  }
  return false;
}

std::string KeyValue(std::string_view key, std::string_view value) {
  return std::string(key) + "=" + std::string(value);
}

}  // namespace

// PATH_MAX counts the terminating null character, hence one less.
std::size_t MaxRootLength() { return PATH_MAX - 1; }

// The result is either empty or holds at least two names; a lone section is dropped.
std::vector<std::string> MenuProfiles(std::vector<std::string> sections) {
  if (sections.size() < 2) sections.clear();
  return sections;
}

// Reads an optional sign, then an optional hexadecimal prefix, then digits: "$1F90" gives 8080 and
// "-0x10" gives -16. The number only has to fit 32 bits; the range of real ports is left to the
// caller. Text with no digits, or with any other character, gives nothing.
std::optional<std::int32_t> ConvertPort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const int base = TakeHexPrefix(text) ? 16 : 10;
  if (text.empty()) return std::nullopt;
  // The magnitude may reach one more than the largest positive value.
  const std::int64_t limit =
      std::int64_t{std::numeric_limits<std::int32_t>::max()} + (negative ? 1 : 0);
  std::int64_t magnitude = 0;
  for (char c : text) {
    int digit = DigitValue(c, base);
    if (digit < 0) return std::nullopt;
    magnitude = magnitude * base + digit;
    // Checked after every digit, so the 64-bit magnitude cannot overflow however long the text is.
    if (magnitude > limit) return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

std::int32_t ParsePort(std::string_view text) { return ConvertPort(text).value_or(kDefaultPort); }

// Compares the key in lower case with each known one and returns the nearest within MaxTypos, or
// nothing. On a tie the earlier entry of kProfileKeys wins.
std::optional<std::string> SuggestKey(std::string_view key) {
  const std::string lowered = platform::AsciiLower(key);
  std::optional<std::string> best;
  std::size_t best_distance = 0;
  for (std::string_view known : kProfileKeys) {
    std::string candidate(known);
    // A family's key keeps the NAME after the first ".".
    if (candidate.back() == '.') {
      const auto dot = lowered.find('.');
      // A key without a name after its dot cannot be a misspelt member of a family.
      if (dot == std::string::npos || dot + 1 == lowered.size()) continue;
      candidate += lowered.substr(dot + 1);
    }
    const std::size_t distance = EditDistance(lowered, candidate);
    if (distance == 0 || distance > MaxTypos(candidate)) continue;
    if (!best || distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

// The name keeps the spelling it has in the file, with the prefix cut off; a bare prefix names no
// setting and is skipped.
std::vector<PhpSetting> ReadPhpSettings(const platform::IniFile& ini, std::string_view profile) {
  std::vector<PhpSetting> settings;
  for (const auto& key : ini.ReadKeys(profile)) {
    if (!platform::StartsWithIgnoringCase(key, kPhpKeyPrefix) ||
        key.size() == kPhpKeyPrefix.size()) {
      continue;
    }
    settings.push_back({key.substr(kPhpKeyPrefix.size()), ini.ReadString(profile, key, "")});
  }
  return settings;
}

// Also used for workerrequests and workermemory. "8M" leaves the digit 8 and a shift of 20, giving
// 8388608. A suffix alone, a sign or a blank between the digits gives nothing.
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
  // Compares against the limit shifted down, because shifting the value first could push its high
  // bits out.
  if (value > (kLimit >> shift)) return std::nullopt;
  return value << shift;
}

// The optional tells refusal from success: "all" succeeds with an empty string, so callers must
// test the optional and not the text.
std::optional<std::string> ParseListen(std::string_view text) {
  text = platform::TrimBlanks(text);
  if (platform::EqualsIgnoringCase(text, "all")) return std::string();
  if (platform::EqualsIgnoringCase(text, "localhost")) return std::string(http::kLoopbackAddresses);
  // Brackets, as an IPv6 address has them in a URL, are taken off: "[::1]" becomes "::1". An empty
  // pair stays and is then refused as an address.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  const std::string address(text);
  // Large enough for the result of either family. Only the success of the parse matters; the
  // address is returned as text.
  in6_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) == 1 ||
      ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1) {
    return address;
  }
  return std::nullopt;
}

std::string ResolveRoot(std::string_view root_text, const std::string& working_directory) {
  // The root is kept without a trailing "/", unless it is "/" itself.
  std::string root = platform::ExpandPath(
      platform::ExpandHome(root_text, platform::UserHomeFolder()), working_directory);
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  // Measured on the expanded path, so a short text can still fail under a long home or working
  // folder.
  if (root.size() > MaxRootLength()) {
    throw std::runtime_error("The document root is longer than " + std::to_string(MaxRootLength()) +
                             " characters.");
  }
  return root;
}

ProfileSettings ReadProfile(const std::string& configuration_file, std::string_view profile,
                            const std::string& program_dir, const std::string& working_directory) {
  const auto ini = platform::IniFile::Load(configuration_file);
  const auto keys = ini.ReadKeys(profile);
  const auto sections = ini.ReadSections();
  // Tells a profile that has a section from one the file lacks; the latter gets no warning about a
  // missing root.
  const bool in_file = std::any_of(
      sections.begin(), sections.end(),
      [profile](const std::string& name) { return platform::EqualsIgnoringCase(name, profile); });
  ProfileSettings settings;
  auto warn = [&](const std::string& text) {
    settings.warnings.push_back(configuration_file + " [" + std::string(profile) + "]: " + text);
  };
  // Reading a value with an empty default cannot tell an absent key from an empty one; this can.
  auto has = [&](std::string_view key) {
    return std::any_of(keys.begin(), keys.end(), [key](const std::string& k) {
      return platform::EqualsIgnoringCase(k, key);
    });
  };
  for (const auto& key : keys) {
    if (IsKnownKey(key)) continue;
    const std::string value = ini.ReadString(profile, key, "");
    const auto suggestion = SuggestKey(key);
    warn("unknown key " + KeyValue(key, value) +
         (suggestion ? "; did you mean " + *suggestion + "?" : "; it is ignored"));
  }

  const std::string port_text = ini.ReadString(profile, "porta", "");
  // The full number is stored even when out of range, and the warning names the port that results:
  // 65616 is 65536 + 80, so it says 80. Text that is no number leaves the default of
  // ProfileSettings in place.
  if (const auto port = ConvertPort(port_text)) {
    settings.port = *port;
    if (*port < 0 || *port > 0xFFFF) {
      // Only the low 16 bits reach the socket.
      warn(KeyValue("porta", port_text) + " is outside 0 to 65535; using " +
           std::to_string(static_cast<std::uint16_t>(*port)));
    }
  } else if (has("porta")) {
    warn(KeyValue("porta", port_text) + " is not a port number; using " +
         std::to_string(kDefaultPort));
  }

  std::string root_text = ini.ReadString(profile, "root", program_dir);
  if (root_text.empty()) root_text = program_dir;
  settings.document_root = ResolveRoot(root_text, working_directory);
  // At most one warning is given about the root: key absent, value empty, or path not a folder. A
  // root that is no folder does not stop the profile, since the folder may still appear.
  if (!has("root")) {
    if (in_file) warn("no root; serving the program's folder " + settings.document_root);
  } else if (ini.ReadString(profile, "root", "").empty()) {
    warn("root is empty; serving the program's folder " + settings.document_root);
  } else if (const auto info = platform::FileInfoOf(settings.document_root); !info.IsFolder()) {
    warn(KeyValue("root", root_text) +
         (info.kind == platform::EntryKind::kMissing ? ": no such folder" : ": not a folder") +
         "; every request is answered 404 until it is one");
  }

  std::string fallback = ini.ReadString(profile, "fallback", "");
  if (!fallback.empty()) {
    std::string under_root = fallback;
    if (fallback.starts_with("~/")) {
      // A file under the home folder, named by its path under the root.
      const std::string file =
          platform::ExpandPath(platform::ExpandHome(fallback, platform::UserHomeFolder()));
      // A root of "/" already ends in the slash; adding another would give "//", which an ordinary
      // absolute path does not start with.
      const std::string root_prefix =
          settings.document_root == "/" ? "/" : settings.document_root + "/";
      // With the root /home/u/www, the file /home/u/www/app/index.php becomes app/index.php. A
      // file outside the root gives an empty path, which skips the search and ends in the error
      // below.
      under_root = file.starts_with(root_prefix) ? file.substr(root_prefix.size()) : std::string();
    }
    const auto script = under_root.empty()
                            ? std::nullopt
                            : handler::FindFallbackScript(settings.document_root, under_root);
    if (!script) {
      throw std::runtime_error("fallback=" + fallback + ": no .php file of that path under " +
                               settings.document_root + ".");
    }
    // Keeps the script name found by the search, not the text of the file.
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
  settings.php_settings = ReadPhpSettings(ini, profile);

  const std::string listen = ini.ReadString(profile, "listen", "");
  if (!listen.empty()) {
    // An absent or empty key never gets here, so it keeps the default, whereas listen=all stores
    // an empty string.
    auto address = ParseListen(listen);
    if (!address) {
      throw std::runtime_error("listen=" + listen +
                               ": the value is localhost, all or one IP address.");
    }
    settings.listen = std::move(*address);
  }
  settings.hosts = handler::ParseAllowedHosts(ini.ReadString(profile, "hosts", ""));

  const std::string workers(platform::TrimBlanks(ini.ReadString(profile, "workers", "")));
  if (!workers.empty()) {
    std::size_t count = 0;
    // At most two digits reach stoul, so it can neither throw nor overflow. The length test also
    // means that a kMaxWorkers above 99 would need it widened.
    const bool digits =
        workers.size() <= 2 && workers.find_first_not_of("0123456789") == std::string::npos;
    if (digits) count = std::stoul(workers);
    if (!digits || count < 1 || count > kMaxWorkers) {
      throw std::runtime_error("workers=" + workers + ": a whole number from 1 to " +
                               std::to_string(kMaxWorkers) + ".");
    }
    settings.workers = count;
  }

  const std::string requests = ini.ReadString(profile, "workerrequests", "");
  if (!requests.empty()) {
    // ParseMaxBody would accept a size suffix, so "2K" is turned down here by its letter.
    const auto count = ParseMaxBody(requests);
    if (!count || requests.find_first_of("kKmMgG") != std::string::npos) {
      throw std::runtime_error("workerrequests=" + requests + ": a whole number, 0 for no limit.");
    }
    settings.worker_requests = *count;
  }
  // Unlike workerrequests this is a size, so a suffix is allowed: "64M" is stored as 67108864.
  const std::string memory = ini.ReadString(profile, "workermemory", "");
  if (!memory.empty()) {
    const auto bytes = ParseMaxBody(memory);
    if (!bytes) {
      throw std::runtime_error("workermemory=" + memory +
                               ": a count of bytes, optionally followed by K, M or G; 0 for no "
                               "limit.");
    }
    settings.worker_memory = *bytes;
  }
  return settings;
}

}  // namespace larkspire::shell
