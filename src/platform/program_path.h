#pragma once
// Where the program file is, and the paths derived from it.

#include <string>

namespace larkspire::platform {

// Full path of the running program file (from /proc/self/exe).
std::string ProgramFilePath();

// The folder of a file path, without a trailing "/" ("/" for a file at the
// top of the tree).
std::string DirectoryOf(const std::string& file_path);

// The program's configuration file: the program path with its extension
// (from the last "." of the file name on) replaced by ".ini", or with ".ini"
// appended when the file name has none.
std::string ConfigurationFilePath(const std::string& program_file);

}  // namespace larkspire::platform
