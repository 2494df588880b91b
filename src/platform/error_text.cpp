#include "platform/error_text.h"

#include <cstring>

namespace larkspire::platform {

namespace {

// strerror_r comes in two flavours; these overloads take either.
[[maybe_unused]] std::string ErrorTextFrom(int result, const char* buffer) {
  return result == 0 ? std::string(buffer) : std::string("Unknown error");
}
[[maybe_unused]] std::string ErrorTextFrom(const char* result, const char*) {
  return std::string(result);
}

}  // namespace

std::string SystemErrorText(int error_number) {
  char buffer[256] = {};
  return ErrorTextFrom(::strerror_r(error_number, buffer, sizeof buffer), buffer);
}

}  // namespace larkspire::platform
