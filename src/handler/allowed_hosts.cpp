#include "handler/allowed_hosts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "platform/text.h"

namespace larkspire::handler {

namespace {

bool IsIpLiteral(const std::string& name) {
  in6_addr address{};
  if (::inet_pton(AF_INET, name.c_str(), &address) == 1) return true;
  // A zone ("fe80::1%eth0", sent as "%25eth0") names an interface, not
  // another address.
  const std::string without_zone = name.substr(0, name.find('%'));
  return ::inet_pton(AF_INET6, without_zone.c_str(), &address) == 1;
}

// `name` is `suffix` without its leading dot, or ends with `suffix`.
bool UnderDomain(std::string_view name, std::string_view suffix) {
  return name == suffix.substr(1) || name.ends_with(suffix);
}

bool Listed(const std::string& name, const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& entry) {
    return entry.starts_with('.') ? UnderDomain(name, entry) : name == entry;
  });
}

}  // namespace

std::string HostNameOf(std::string_view host) {
  host = platform::TrimBlanks(host);
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') - 1);
  } else if (host.find(':') == host.rfind(':')) {
    // One colon at most: a name or an IPv4 address and a port. (More is a
    // bare IPv6 literal, kept whole.)
    host = host.substr(0, host.find(':'));
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  return platform::AsciiLower(host);
}

bool HostAllowed(std::string_view host, const AllowedHosts& allowed) {
  if (allowed.any || platform::TrimBlanks(host).empty()) return true;
  const std::string name = HostNameOf(host);
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  if (name.find('.') == std::string::npos && !name.empty()) return true;
  if (IsIpLiteral(name)) return true;
  return Listed(name, allowed.machine_names) || Listed(name, allowed.names);
}

AllowedHosts ParseAllowedHosts(std::string_view text) {
  AllowedHosts allowed;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view entry = platform::TrimBlanks(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (entry == "*") {
      allowed.any = true;
    } else if (std::string name = HostNameOf(entry); !name.empty()) {
      // Written as a Host line would name it ("Site.test:8080" too).
      allowed.names.push_back(std::move(name));
    }
  }
  return allowed;
}

std::vector<std::string> MachineHostNames() {
  char text[HOST_NAME_MAX + 1] = {};
  if (::gethostname(text, sizeof text - 1) != 0 || text[0] == '\0') return {};
  std::vector<std::string> names{HostNameOf(text)};
  if (auto dot = names[0].find('.'); dot != std::string::npos) {
    names.push_back(names[0].substr(0, dot));
  }
  return names;
}

}  // namespace larkspire::handler
