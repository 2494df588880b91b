#include "shell/messages.h"

#include "platform/error_output.h"

namespace larkspire::shell {

std::string FailureLine(const std::string& message) {
  return "larkspire: " + platform::SingleLine(message);
}

std::string ServingLine(const std::string& document_root, std::uint16_t port,
                        const std::string& configuration_file) {
  return "larkspire: serving " + document_root + " on http://localhost:" + std::to_string(port) +
         "/" +
         (configuration_file.empty() ? std::string(" (no configuration file)")
                                     : " (configuration " + configuration_file + ")");
}

}  // namespace larkspire::shell
