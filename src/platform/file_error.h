#pragma once
// A file or folder the system would not open or read.

#include <cerrno>
#include <stdexcept>
#include <string>

namespace larkspire::platform {

class FileError : public std::runtime_error {
 public:
  // `message` is the whole text, the system's own included.
  FileError(const std::string& message, int error_number)
      : std::runtime_error(message), error_number(error_number) {}
  // The entry exists, but this user may not read it.
  bool AccessDenied() const { return error_number == EACCES || error_number == EPERM; }

  int error_number;
};

}  // namespace larkspire::platform
