#pragma once

#include <string>

namespace larkspire::handler {

// `document_root` followed by the separator: what every path inside the root
// begins with. A root that already ends in "/" (the file system's top)
// gets no second one.
inline std::string RootPrefix(const std::string& document_root) {
  if (!document_root.empty() && document_root.back() == '/') return document_root;
  return document_root + '/';
}

}  // namespace larkspire::handler
