/*
 * Reads the running program's path from procfs and derives its folder and configuration file from
 * such a path by text alone.
 */
#include "platform/program_path.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace larkspire::platform {

std::string ProgramFilePath() {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) throw std::system_error(errno, std::generic_category(), "/proc/self/exe");
    // readlink cuts a long target without an error and adds no terminating null. Only a length
    // below the buffer's size proves the path whole, so 256 bytes in 256 are read again with 512.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(length));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string DirectoryOf(const std::string& file_path) {
  auto slash = file_path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return file_path.substr(0, slash);
}

std::string ConfigurationFilePath(const std::string& program_file) {
  auto slash = program_file.rfind('/');
  auto name_start = slash == std::string::npos ? 0 : slash + 1;
  auto dot = program_file.rfind('.');
  // A dot in a folder name is no extension: "/opt/app.d/tool" gives "/opt/app.d/tool.ini".
  if (dot == std::string::npos || dot < name_start) return program_file + ".ini";
  return program_file.substr(0, dot) + ".ini";
}

}  // namespace larkspire::platform
