#pragma once
// The lines the program writes when it runs without a display, and the
// texts of its failures.

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/errors.h"

namespace larkspire::shell {

// "larkspire: <message>", the message's line breaks turned into blanks.
std::string FailureLine(const std::string& message);

// "larkspire: serving [<profile>] <document_root> on http://localhost:<port>/",
// then which configuration file was read: " (configuration <file>)", or
// " (no configuration file)" when `configuration_file` is empty.
std::string ServingLine(const std::string& profile, const std::string& document_root,
                        std::uint16_t port, const std::string& configuration_file);

// What a failure to bind the profile's listening socket tells the user:
// the error's own text, with what to change where for a port that needs
// administrator rights or an address the machine does not have ("...
// choose a port of 1024 or above in [<profile>] of <file>).").
std::string BindFailureText(const http::BindError& error, const std::string& profile,
                            const std::string& configuration_file);

// What the start line adds when PHP scripts run in worker processes:
// ", PHP in <count> worker processes" ("1 worker process"); empty for a
// count of 0 (scripts run in the program itself, or not at all).
std::string WorkersNote(std::size_t count);

}  // namespace larkspire::shell
