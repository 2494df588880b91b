// Which host names a request may name: the rule alone, with the user's
// names and this machine's given.

#include "handler/allowed_hosts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkspire::handler {
namespace {

TEST(AllowedHosts, TheBuiltInNamesLiteralsAndTheUsersNames) {
  AllowedHosts allowed = ParseAllowedHosts(" Dev.Example.TEST:8080 , .apps.test.,,");
  allowed.machine_names = {"box.lan.example", "box"};
  const struct {
    const char* host;
    bool allowed;
  } cases[] = {
      // No Host at all (HTTP/1.0).
      {"", true},
      // This machine by its loopback names, with and without port and case.
      {"localhost", true},
      {"localhost:8080", true},
      {"LOCALHOST.:8080", true},
      {"app.localhost:8080", true},
      {"a.b.localhost", true},
      // Addresses cannot be rebound: every literal, with port, brackets, zone.
      {"127.0.0.1:8080", true},
      {"192.168.1.20", true},
      {"[::1]:8080", true},
      {"[::1]", true},
      {"[fe80::1%25eth0]:80", true},
      {"::1", true},
      // A name without a dot is a name of the local network.
      {"devbox:8080", true},
      // This machine's own name, with and without its domain.
      {"box.lan.example:8080", true},
      {"BOX:8080", true},
      // The user's names: the name itself, a domain and its subdomains.
      {"dev.example.test:8080", true},
      {"apps.test", true},
      {"a.apps.test:81", true},
      {"x.y.apps.test", true},
      // Everything else: a page of another site that made its name point
      // here.
      {"evil.example:8080", false},
      {"evil.example", false},
      {"localhost.evil.example", false},
      {"evillocalhost", true},  // no dot: local
      {"evil.localhost.example:80", false},
      {"127.0.0.1.nip.io", false},
      {"example.test", false},  // only dev.example.test was named
      {"xapps.test", false},    // not under .apps.test
      {"box.lan.example.evil.example", false},
      // A user part in an absolute target's authority is not the host.
      {"localhost@evil.example:8080", false},
      {"evil.example@localhost", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostAllowed(c.host, allowed), c.allowed) << c.host;
  }
  // Without the user's names, theirs are refused; "*" allows every name.
  EXPECT_FALSE(HostAllowed("dev.example.test", ParseAllowedHosts("")));
  EXPECT_TRUE(HostAllowed("evil.example:8080", ParseAllowedHosts("a.test, *")));
}

TEST(AllowedHosts, HostNamesAreComparedWithoutPortBracketsCaseOrFinalDot) {
  const struct {
    const char* host;
    const char* name;
  } cases[] = {{"Example.TEST:8080", "example.test"},
               {"[::1]:8080", "::1"},
               {"example.test.", "example.test"},
               {"user:pw@h.test:1", "h.test"},
               {" h.test ", "h.test"},
               {"h.test:", "h.test"}};
  for (const auto& c : cases) EXPECT_EQ(HostNameOf(c.host), c.name) << c.host;
}

TEST(AllowedHosts, TheMachinesNamesComeFromItsHostName) {
  const std::vector<std::string> names = MachineHostNames();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0].find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  if (names[0].find('.') != std::string::npos) {
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1], names[0].substr(0, names[0].find('.')));
  }
}

}  // namespace
}  // namespace larkspire::handler
