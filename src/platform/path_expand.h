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

}  // namespace larkspire::platform
