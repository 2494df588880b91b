#pragma once
// Which host names a request may name (its Host, or the authority of an
// absolute target). A page on another site whose name an attacker points at
// this machine (DNS rebinding) sends its own name, and is refused.

#include <string>
#include <string_view>
#include <vector>

namespace larkspire::handler {

struct AllowedHosts {
  // "hosts=*": every name.
  bool any = false;
  // Names allowed besides the built-in ones, in lower case, without a
  // trailing dot; one that begins with "." allows that name and every name
  // that ends with it.
  std::vector<std::string> names;
  // This machine's host name (with and without its domain).
  std::vector<std::string> machine_names;
};

// The host part of a Host value: without a user part, a port, the
// brackets of an IPv6 literal or a trailing dot, in lower case.
std::string HostNameOf(std::string_view host);

// Whether `host` (a Host value as sent, port included) may be served. Always
// allowed: no host at all, "localhost" and every name ending in
// ".localhost", IPv4 and IPv6 literals, a name without a dot (a name of the
// local network, whose DNS no outsider owns) and this machine's names.
bool HostAllowed(std::string_view host, const AllowedHosts& allowed);

// "hosts=": names separated by commas, blanks around them dropped, each
// taken as HostNameOf takes it (a port, case and a final dot do not
// count); "*" allows every name. Empty entries are skipped.
AllowedHosts ParseAllowedHosts(std::string_view text);

// The names of this machine (gethostname): the full name and, when it has a
// domain, the name without it.
std::vector<std::string> MachineHostNames();

}  // namespace larkspire::handler
