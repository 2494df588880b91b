/*
 * Composes the program's status and failure texts; it returns strings and writes nothing itself.
 * ServingLine gets its address and reach from AddressOf through Reach, while BindFailureText picks
 * its advice by the error number of the failed bind.
 */
#include "shell/messages.h"

#include <cerrno>

#include "platform/error_output.h"
#include "shell/panel_texts.h"

namespace larkspire::shell {

namespace {

// The address to open and who else can reach it.
std::string Reach(const std::string& listen, std::uint16_t port) {
  const SiteAddress address = AddressOf(listen, port);
  // Must be tested first: AddressOf leaves this_machine_only false for a wildcard listener, which
  // would otherwise get the wording for a single open address.
  if (address.every_address) {
    return address.url +
           " and on every address of this machine (listen=localhost keeps it on this machine)";
  }
  // How to open it is said where it is closed: the default keeps it here.
  return address.url + (address.this_machine_only
                            ? " (this machine only; listen=all serves the network)"
                            : " (open to every machine that reaches it)");
}

}  // namespace

std::string FailureLine(const std::string& message) {
  return "larkspire: " + platform::SingleLine(message);
}

std::string ServingLine(const std::string& profile, const std::string& document_root,
                        std::uint16_t port, const std::string& listen, const std::string& engine,
                        const std::string& configuration_file) {
  return "larkspire: serving [" + profile + "] " + document_root + " on " + Reach(listen, port) +
         "; " + engine +
         (configuration_file.empty() ? std::string(" (no configuration file)")
                                     : " (configuration " + configuration_file + ")");
}

std::string BindFailureText(const http::BindError& error, const std::string& profile,
                            const std::string& configuration_file) {
  const std::string in_profile = " in [" + profile + "] of " + configuration_file;
  const std::string start = "Could not listen on " + error.Where() + ": " + error.Cause();
  switch (error.last_error) {
    case EACCES:
    case EPERM:
      // Advice about low ports fits only ports 1 to 1023: a refusal on 80 gets it, one on 8080
      // falls through to the plain error text. Port 0 lets the system pick a port, so a higher
      // number would be no remedy.
      if (error.port != 0 && error.port < 1024) {
        return start +
               " (ports below 1024 need administrator rights; choose a port of 1024 or above" +
               in_profile + ").";
      }
      break;
    // The address is at fault here, not the port, so the advice names the address whatever the
    // port is.
    case EADDRNOTAVAIL:
      return start + " (it is no address of this machine; choose one it has" + in_profile + ").";
    default: break;
  }
  return error.what();
}

}  // namespace larkspire::shell
