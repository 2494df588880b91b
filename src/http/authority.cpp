#include "http/authority.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace larkspire::http {

namespace {

bool IsAsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RFC 3986's unreserved characters: what a registered name (without
// percent-escapes and the sub-delimiters no host name uses) and an IPv6
// zone consist of.
bool IsUnreserved(char c) {
  return IsAsciiLetterOrDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool AllUnreserved(std::string_view text) {
  for (char c : text) {
    if (!IsUnreserved(c)) return false;
  }
  return true;
}

// Digits only (none is a port too: "host:"), of a value that fits a port.
bool IsPort(std::string_view text) {
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// The inside of "[...]": an IPv6 address, optionally "%25" and a zone.
bool IsIpv6Literal(std::string_view text) {
  constexpr std::string_view kZone = "%25";
  if (const auto percent = text.find('%'); percent != std::string_view::npos) {
    const std::string_view zone = text.substr(percent);
    if (!zone.starts_with(kZone) || zone.size() == kZone.size() ||
        !AllUnreserved(zone.substr(kZone.size()))) {
      return false;
    }
    text = text.substr(0, percent);
  }
  const std::string address(text);
  in6_addr parsed{};
  return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

}  // namespace

bool IsAuthority(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || !IsIpv6Literal(text.substr(1, close - 1))) return false;
    const std::string_view rest = text.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && IsPort(rest.substr(1)));
  }
  const auto colon = text.find(':');
  if (!AllUnreserved(text.substr(0, colon))) return false;
  return colon == std::string_view::npos || IsPort(text.substr(colon + 1));
}

}  // namespace larkspire::http
