/*
 * Turns the listening address, the PHP state and the problem count into short texts for the user.
 * AddressOf does the one real analysis, and its SiteAddress feeds AddressLine here as well as the
 * serving line in messages.cpp. The functions keep no state, so each text depends on its arguments
 * alone.
 */
#include "shell/panel_texts.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "http/server.h"

namespace larkspire::shell {
namespace {

// The warning sign, the count and "problem" or "problems".
std::string ProblemsText(std::uint64_t count) {
  return "\u26a0 " + std::to_string(count) + (count == 1 ? " problem" : " problems");
}

}  // namespace

SiteAddress AddressOf(const std::string& listen, std::uint16_t port) {
  const std::string port_text = std::to_string(port);
  in6_addr v6{};
  in_addr v4{};
  // inet_pton returns 1 only when the whole text is a numeric address of that family, so at most
  // one of the two flags is set and a name such as "localhost" sets neither.
  const bool ipv6 = ::inet_pton(AF_INET6, listen.c_str(), &v6) == 1;
  const bool ipv4 = ::inet_pton(AF_INET, listen.c_str(), &v4) == 1;
  const bool every = listen.empty() || (ipv6 && IN6_IS_ADDR_UNSPECIFIED(&v6)) ||
                     (ipv4 && v4.s_addr == htonl(INADDR_ANY));
  const std::string localhost = "http://localhost:" + port_text + "/";
  // A wildcard is no address to open in a browser, so the URL names localhost instead.
  if (every) return {localhost, false, true};
  // Of the texts that are not numeric, only kLoopbackAddresses counts as closed to other machines.
  if (!ipv4 && !ipv6) return {localhost, listen == http::kLoopbackAddresses, false};
  const bool loopback = ipv6 ? IN6_IS_ADDR_LOOPBACK(&v6) : (ntohl(v4.s_addr) >> 24) == 127;
  return {"http://" + (ipv6 ? "[" + listen + "]" : listen) + ":" + port_text + "/", loopback,
          false};
}

std::string AddressLine(const std::string& profile, const SiteAddress& address) {
  return profile + " \u2014 " + address.url +
         (address.this_machine_only ? " (this machine only)" : " (every machine on the network)");
}

std::string PhpLine(const PhpState& php) {
  if (!php.active) return "PHP off: " + php.inactive_reason;
  const std::string name = "PHP " + php.version;
  const auto counted = [&php](const char* one, const char* many) {
    return std::to_string(php.at_once) + " " + (php.at_once == 1 ? one : many);
  };
  // Workers are tested before thread safety, so a thread-safe engine that runs in workers is
  // described by its worker count, for example "4 workers".
  if (php.in_workers) return name + ", " + counted("worker", "workers");
  if (php.thread_safe) return name + " thread-safe, " + counted("thread", "threads");
  return name + ", one script at a time";
}

std::string ProblemsCaption(std::uint64_t count) { return ProblemsText(count) + "\u2026"; }

std::string ToolTipText(const std::string& address_line, const std::string& php_line,
                        std::uint64_t problems) {
  std::string text = address_line + "\n" + php_line;
  // With no problems the tool tip keeps to two lines.
  if (problems > 0) text += "\n" + ProblemsText(problems);
  return text;
}

std::string FailureDetails(std::optional<std::int32_t> port, const std::string& profile,
                           const std::string& configuration_file,
                           const std::vector<std::string>& warnings) {
  std::string text;
  // Without a port the line is left out altogether, so the text then starts with the profile.
  if (port) text += "Port: " + std::to_string(*port) + "\n";
  text += "Profile: [" + profile + "]\n";
  text += "File: " + (configuration_file.empty() ? std::string("none") : configuration_file);
  if (!warnings.empty()) {
    text += "\n\nWarnings of [" + profile + "]:";
    for (const auto& warning : warnings) text += "\n" + warning;
  }
  return text;
}

}  // namespace larkspire::shell
