#include "platform/path_expand.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace larkspire::platform {

namespace {

std::string current_folder() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(buffer.find('\0'));
      return buffer;
    }
    if (errno != ERANGE) return "/";
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::string expand_path(std::string_view path) {
  std::string absolute;
  if (path.empty() || path.front() != '/') {
    absolute = current_folder();
    absolute += '/';
  }
  absolute += path;

  std::vector<std::string_view> segments;
  std::string_view rest(absolute);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }

  std::string result;
  result.reserve(absolute.size());
  for (auto segment : segments) {
    result += '/';
    result += segment;
  }
  if (result.empty() || absolute.back() == '/') result += '/';
  return result;
}

}  // namespace larkspire::platform
