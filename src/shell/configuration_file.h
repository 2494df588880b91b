#pragma once
// Where the configuration file is looked for. The file beside the program
// (its path with the extension replaced by ".ini") comes first; when there
// is none, the user's file in the XDG configuration folder,
// <config home>/larkspire/larkspire.ini. Neither is written here; with no
// file at all, a first start may create the user's (first_start.h).

#include <string>

namespace larkspire::shell {

// $XDG_CONFIG_HOME, or $HOME/.config when it is unset, empty or relative;
// empty when neither is known.
std::string UserConfigurationHome();

// The file to read: the one beside `program_file` when it exists, else the
// user's file under `config_home` when it exists; empty when neither does.
// An empty `config_home` looks beside the program only.
std::string FindConfigurationFile(const std::string& program_file, const std::string& config_home);

}  // namespace larkspire::shell
