#pragma once
// The program's command line: "--help" (or "-h") and "--version" (or "-V",
// "-v"); it reads no other argument.

#include <string>
#include <vector>

namespace larkspire::shell {

// What the command line asks for.
enum class CommandLineRequest {
  kRun,      // serve (every other argument is ignored, with a warning)
  kHelp,     // print the usage and exit
  kVersion,  // print the versions and exit
};

// The request of the arguments (the program's name left out): the first
// of "--help", "-h", "--version", "-V" and "-v" there is, else kRun.
CommandLineRequest ReadCommandLine(const std::vector<std::string>& arguments);

// The warning line for an argument the program ignores.
std::string IgnoredArgumentLine(const std::string& argument);

// The short usage: what the program reads, where its configuration file is
// looked for (the file beside `program_file`, then the user's under
// `config_home`), the keys of a profile and the signals it takes.
std::string UsageText(const std::string& program_file, const std::string& config_home);

// "larkspire <version>", then the PHP engine `engine_library` loads as:
// "PHP <version> (<library>, thread-safe build)", or that none was found.
std::string VersionText(const std::string& engine_library, const std::string& engine_version,
                        bool thread_safe);

}  // namespace larkspire::shell
