#pragma once

#include <string>

namespace larkspire::handler {

// `rootdir` followed by the separator: what every path inside the root
// begins with. A root that already ends in "/" (the file system's top)
// gets no second one.
inline std::string root_prefix(const std::string& rootdir) {
  if (!rootdir.empty() && rootdir.back() == '/') return rootdir;
  return rootdir + '/';
}

}  // namespace larkspire::handler
