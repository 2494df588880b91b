#pragma once
// The lines the program writes when it runs without a display.

#include <cstdint>
#include <string>

namespace larkspire::shell {

// "larkspire: <message>", the message's line breaks turned into blanks.
std::string FailureLine(const std::string& message);

// "larkspire: serving <document_root> on http://localhost:<port>/", then which
// configuration file was read: " (configuration <file>)", or
// " (no configuration file)" when `configuration_file` is empty.
std::string ServingLine(const std::string& document_root, std::uint16_t port,
                        const std::string& configuration_file);

}  // namespace larkspire::shell
