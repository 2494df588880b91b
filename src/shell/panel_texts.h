#pragma once
// The texts of the tray's panel: the menu's address and PHP lines, its
// problems item, the icon's tooltip, and the details of the failure box.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace larkspire::shell {

// Where a profile's site is opened, and who can reach it.
struct SiteAddress {
  std::string url;  // "http://localhost:8080/"
  bool this_machine_only = false;
  bool every_address = false;  // bound to every address of this machine
};

// The address of a listener bound by the profile's `listen`
// (ProfileSettings::listen) on `port`: every address (empty, 0.0.0.0,
// ::) and "localhost" are opened as localhost, one address as itself (an
// IPv6 one in brackets); this machine only for localhost and loopback
// addresses.
SiteAddress AddressOf(const std::string& listen, std::uint16_t port);

// "<profile> — <url> (this machine only)" or "... (every machine on the
// network)".
std::string AddressLine(const std::string& profile, const SiteAddress& address);

// What the PHP gateway says of its engine.
struct PhpState {
  bool active = false;
  std::string inactive_reason;
  std::string version;  // "8.2.37"
  bool thread_safe = false;
  bool in_workers = false;  // scripts run in worker processes
  std::size_t at_once = 0;  // the workers, or the engine's threads
};

// "PHP 8.2.37, 8 workers", "PHP 8.2.37 thread-safe, 4 threads", "PHP
// 8.2.37, one script at a time" (Debian's engine in this process), or
// "PHP off: <reason>".
std::string PhpLine(const PhpState& php);

// "⚠ 1 problem…", "⚠ 3 problems…".
std::string ProblemsCaption(std::uint64_t count);

// The icon's tooltip: the address line and the PHP line, and the problems
// when there are any ("⚠ 2 problems"), one a line.
std::string ToolTipText(const std::string& address_line, const std::string& php_line,
                        std::uint64_t problems);

// What the failure box shows under the failure's own text: the port (when
// the profile was read), the profile, the file and the profile's warnings.
std::string FailureDetails(std::optional<std::int32_t> port, const std::string& profile,
                           const std::string& configuration_file,
                           const std::vector<std::string>& warnings);

}  // namespace larkspire::shell
