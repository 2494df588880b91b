#include "http/authority.h"

#include <gtest/gtest.h>

namespace larkspire::http {
namespace {

// What a Host line may carry: host[:port] as RFC 3986 writes it, and
// nothing a browser could send to slip a second name past the allow-list.
TEST(Authority, HostAndPortAsRfc3986WritesThem) {
  const struct {
    const char* text;
    bool authority;
  } cases[] = {
      // Names, IPv4 literals, ports.
      {"localhost", true},
      {"LocalHost:8080", true},
      {"a-b_c~d.example.", true},
      {"127.0.0.1:80", true},
      {"localhost:", true},  // port = *DIGIT: none is a port
      {"localhost:0", true},
      {"localhost:65535", true},
      {"localhost:00080", true},
      {"", true},  // an empty Host line (RFC 9110 7.2)
      {":8080", true},
      // IPv6 literals, with a zone as RFC 6874 writes it.
      {"[::1]", true},
      {"[::1]:8080", true},
      {"[::1]:", true},
      {"[fe80::1%25eth0]:80", true},
      {"[::ffff:127.0.0.1]", true},
      // The forms that named one host to the allow-list and another to
      // whoever reads the line after it.
      {"[::1]evil.example", false},
      {"evil.example@localhost", false},
      {"evil%2eexample", false},
      {"localhost:abc", false},
      {"localhost:-1", false},
      {"localhost:99999", false},
      // Ports out of range or not digits alone.
      {"localhost:65536", false},
      {"localhost:4294967377", false},  // 2^32 + 81: no wrap to 81
      {"localhost:+80", false},
      {"localhost:80:80", false},
      {"localhost: 80", false},
      // Brackets that hold no IPv6 address, or are not closed.
      {"[::1", false},
      {"[]", false},
      {"[localhost]", false},
      {"[127.0.0.1]", false},
      {"[v1.fe]", false},  // an IPvFuture literal names nothing here
      {"[::1]]", false},
      {"[fe80::1%eth0]", false},  // the zone's "%" escaped, as RFC 6874 asks
      {"[fe80::1%25]", false},
      {"[fe80::1%25e/0]", false},
      {"::1", false},  // an IPv6 literal without brackets
      // Characters no host name has.
      {"<b>.example", false},
      {"a b", false},
      {"a,b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a;b=c", false},
      {"evil.example#localhost", false},
      {"evil.example?localhost", false},
      {"caf\xc3\xa9.example", false},  // an IDN goes as its A-label
      {"a\tb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAuthority(c.text), c.authority) << c.text;
  // A NUL inside is no character of a name either.
  EXPECT_FALSE(IsAuthority(std::string_view("local\0host", 10)));
}

}  // namespace
}  // namespace larkspire::http
