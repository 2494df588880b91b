#pragma once

#include <string>
#include <string_view>

#include "platform/path_expand.h"

namespace larkspire::handler {

// `document_root` followed by the separator: what every path inside the root
// begins with. A root that already ends in "/" (the file system's top)
// gets no second one.
inline std::string RootPrefix(const std::string& document_root) {
  if (!document_root.empty() && document_root.back() == '/') return document_root;
  return document_root + '/';
}

// What `url_path` names under the root, before "." and ".." are applied: the
// root, then the path (which begins with "/"; the top folder's own "/" is not
// doubled). A path without its "/" is appended as it stands, so that it
// never reads as a name inside the root.
inline std::string JoinRoot(const std::string& document_root, std::string_view url_path) {
  if (!url_path.starts_with('/')) return document_root + std::string(url_path);
  return RootPrefix(document_root).append(url_path.substr(1));
}

// The entry `url_path` names under the root, "." and ".." segments
// applied (only a segment that is exactly ".." climbs; "..x" and "..." are
// ordinary names). The result may lie outside the root: the caller checks.
inline std::string ResolveUnderRoot(const std::string& document_root, std::string_view url_path) {
  return platform::ExpandPath(JoinRoot(document_root, url_path));
}

}  // namespace larkspire::handler
