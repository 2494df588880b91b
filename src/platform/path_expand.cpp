/*
 * Turns path text into absolute, normalized paths and finds the folders they can start from: the
 * working folder and the user's home. The one-argument ExpandPath picks the base and leaves the
 * splitting and rejoining to the two-argument form. ExpandHome only swaps the leading "~" and does
 * not normalize, so "~/../x" with home "/home/u" becomes "/home/u/../x".
 */
#include "platform/path_expand.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace larkspire::platform {

std::string CurrentWorkingDirectory() {
  std::vector<char> buffer(256);
  // ERANGE means the path did not fit, so the buffer doubles (256, 512, 1024) until it does.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) throw std::system_error(errno, std::generic_category(), "getcwd");
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

std::string ExpandPath(std::string_view path, std::string_view base_folder) {
  std::string absolute;
  // An empty path counts as relative: "" with base "/srv" gives "/srv/".
  if (path.empty() || path.front() != '/') {
    absolute = base_folder;
    absolute += '/';
  }
  absolute += path;

  // These are views into `absolute`, which must not change until the result is built.
  std::vector<std::string_view> segments;
  std::string_view rest(absolute);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // With base "/srv/www", "../a//./b/" drops www and gives "/srv/a/b/".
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

std::string ExpandPath(std::string_view path) {
  // An absolute path never asks for the working folder, so it expands even where getcwd would
  // fail.
  if (!path.empty() && path.front() == '/') return ExpandPath(path, {});
  return ExpandPath(path, CurrentWorkingDirectory());
}

std::string UserHomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with `found` null, hence both tests. The entry's strings lie
  // in `buffer`, so the return copies the folder out.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

std::string ExpandHome(std::string_view path, std::string_view home) {
  if (home.empty() || path.empty() || path.front() != '~') return std::string(path);
  if (path.size() > 1 && path[1] != '/') return std::string(path);  // ~user is not expanded
  std::string expanded(home);
  // A home of "/" keeps its slash, so that "~" gives "/" and not an empty path.
  if (expanded.size() > 1 && expanded.back() == '/') expanded.pop_back();
  expanded += path.substr(1);
  return expanded;
}

}  // namespace larkspire::platform
