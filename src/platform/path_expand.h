#pragma once
// Path expansion by text alone, and the current folder it starts from.

#include <string>
#include <string_view>

namespace larkspire::platform {

// The process's current working directory. Throws std::system_error when
// the system cannot tell it (the folder was removed, or may not be read).
std::string CurrentWorkingDirectory();

// Makes `path` absolute (a relative one is taken from `base_folder`),
// drops empty and "." segments and lets every ".." remove the segment
// before it (".." at the top stays at "/"). Works on the text only: the
// file system is not consulted and no link is resolved. A trailing "/"
// stays.
std::string ExpandPath(std::string_view path, std::string_view base_folder);
// The same, with a relative path taken from the current working directory.
std::string ExpandPath(std::string_view path);

// The user's home folder: $HOME when it is an absolute path, else the
// home folder of the user database's entry for the process's user; empty
// when neither is known.
std::string UserHomeFolder();
// `path` with a leading "~" alone or "~/" replaced by `home`, as a shell
// does; any other path (and every path when `home` is empty) unchanged.
std::string ExpandHome(std::string_view path, std::string_view home);

}  // namespace larkspire::platform
