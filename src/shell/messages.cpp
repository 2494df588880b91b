#include "shell/messages.h"

namespace larkspire::shell {

std::string failure_line(const std::string& message) {
  std::string line = "larkspire: ";
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
    line += (c == '\r' || c == '\n') ? ' ' : c;
  }
  return line;
}

std::string serving_line(const std::string& rootdir, std::uint16_t port) {
  return "larkspire: serving " + rootdir + " on http://localhost:" + std::to_string(port) + "/";
}

}  // namespace larkspire::shell
