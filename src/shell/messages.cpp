/*
 * Builds the texts the shell shows or writes: failure lines, the line announcing what is served,
 * and advice for a listener that could not bind. The functions only assemble strings and share no
 * state.
 */
#include "shell/messages.h"

#include <cerrno>

#include "platform/error_output.h"

namespace larkspire::shell {

std::string FailureLine(const std::string& message) {
  return "larkspire: " + platform::SingleLine(message);
}

std::string ServingLine(const std::string& profile, const std::string& document_root,
                        std::uint16_t port, const std::string& configuration_file) {
  return "larkspire: serving [" + profile + "] " + document_root +
         " on http://localhost:" + std::to_string(port) + "/" +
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
      // Port 80 gets the advice, while 8080 refused with the same error leaves the switch and
      // reports the error's own text. Port 0 asks the system for a free port, so it is no low
      // port.
      if (error.port != 0 && error.port < 1024) {
        return start +
               " (ports below 1024 need administrator rights; choose a port of 1024 or above" +
               in_profile + ").";
      }
      break;
    case EADDRNOTAVAIL:
      return start + " (it is no address of this machine; choose one it has" + in_profile + ").";
    default: break;
  }
  return error.what();
}

// Gives nothing for 0, so the result can be appended to another text unconditionally.
std::string WorkersNote(std::size_t count) {
  if (count == 0) return {};
  return ", PHP in " + std::to_string(count) +
         (count == 1 ? " worker process" : " worker processes");
}

}  // namespace larkspire::shell
