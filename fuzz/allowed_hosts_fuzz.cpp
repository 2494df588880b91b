// The host-name rule: any Host text is decided without a fault, "*" allows
// it, the decision does not depend on the letters' case, and a port after a
// plain name changes nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "handler/allowed_hosts.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace larkspire;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first line names the user's hosts, the rest is the Host value.
  const auto newline = text.find('\n');
  const std::string_view hosts_text =
      newline == std::string_view::npos ? "" : text.substr(0, newline);
  const std::string host(newline == std::string_view::npos ? text : text.substr(newline + 1));

  handler::AllowedHosts allowed = handler::ParseAllowedHosts(hosts_text);
  allowed.machine_names = {"box.lan.example", "box"};
  const bool decided = handler::HostAllowed(host, allowed);

  handler::AllowedHosts every = allowed;
  every.any = true;
  FUZZ_CHECK(handler::HostAllowed(host, every));
  FUZZ_CHECK(handler::HostAllowed(platform::AsciiUpper(host), allowed) == decided);
  // A name (not empty: that is no Host at all) without a port, a user
  // part, brackets or blanks keeps its decision with one.
  if (!host.empty() && host.find_first_of(":@[] \t") == std::string::npos) {
    FUZZ_CHECK(handler::HostAllowed(host + ":8080", allowed) == decided);
  }
  return 0;
}
