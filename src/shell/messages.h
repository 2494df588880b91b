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
// then who can reach it by the profile's `listen` (ProfileSettings::listen):
// " (this machine only; listen=all serves the network)", or " and on every
// address of this machine (listen=localhost keeps it on this machine)"; then "; " and which engine
// serves scripts (`engine`); then which configuration file was read:
// " (configuration <file>)", or " (no configuration file)" when
// `configuration_file` is empty. Listening on one address, the address
// stands for "localhost".
std::string ServingLine(const std::string& profile, const std::string& document_root,
                        std::uint16_t port, const std::string& listen, const std::string& engine,
                        const std::string& configuration_file);

// What a failure to bind the profile's listening socket tells the user:
// the error's own text, with what to change where for a port that needs
// administrator rights or an address the machine does not have ("...
// choose a port of 1024 or above in [<profile>] of <file>).").
std::string BindFailureText(const http::BindError& error, const std::string& profile,
                            const std::string& configuration_file);

}  // namespace larkspire::shell
