#pragma once
// Path expansion by text alone.

#include <string>
#include <string_view>

namespace larkspire::platform {

// Makes `path` absolute (a relative one is taken from the current folder),
// drops empty and "." segments and lets every ".." remove the segment
// before it (".." at the top stays at "/"). Works on the text only: the
// file system is not consulted and no link is resolved. A trailing "/"
// stays.
std::string expand_path(std::string_view path);

}  // namespace larkspire::platform
