#pragma once
// The syntax of the authority a request names: its Host line, or the
// authority of an absolute-form target (RFC 9112 3.2, RFC 3986 3.2).

#include <string_view>

namespace larkspire::http {

// Whether `text` is `host[:port]`: host a name of letters, digits, "-",
// ".", "_" and "~" (an IPv4 literal is one), possibly empty, or an IPv6
// literal in brackets (with an RFC 6874 zone, "%25" and the zone's name)
// with nothing after "]" but the port; port digits alone, possibly none,
// of a value from 0 to 65535. A user part ("name@"), a percent-escape in a
// name, any other character, or text after the IPv6 literal's "]" make it
// no authority: such a Host line is answered 400, before any name in it is
// looked at.
bool IsAuthority(std::string_view text);

}  // namespace larkspire::http
