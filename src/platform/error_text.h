#pragma once
// The system's text for an error number.

#include <string>

namespace larkspire::platform {

// Thread-safe strerror: "Unknown error" when the system has no text.
std::string SystemErrorText(int error_number);

}  // namespace larkspire::platform
