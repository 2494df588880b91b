/*
 * Finds the PHP script that answers a URL which does not name it directly. FindScriptPrefix cuts
 * the path at its slashes and takes the first prefix that is an existing ".php" file, while
 * FindFallbackScript checks one configured path. Both put candidates through IsPhp before touching
 * the disk, join them to the root, and return a ScriptMatch only for a regular file.
 */
#include "handler/script_paths.h"

#include "handler/document_root.h"
#include "platform/file_info.h"
#include "platform/path_expand.h"
#include "platform/text.h"

namespace larkspire::handler {

namespace {

bool HasDotDotSegment(std::string_view path) {
  // Whole segments are compared, so "a/../b" matches and "a..b" does not. The bound is <= because
  // a path ending in "/" has an empty last segment.
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool IsPhp(std::string_view file_path) {
  const auto dot = file_path.rfind('.');
  const auto slash = file_path.rfind('/');
  // A last dot before the last slash belongs to a folder: "/a.php/b" is not PHP.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return false;
  }
  return platform::EqualsIgnoringCase(file_path.substr(dot), ".php");
}

std::string_view PhpPrefix(std::string_view path) {
  constexpr std::string_view kPhp = ".php";
  for (std::size_t i = 0; i + kPhp.size() <= path.size(); ++i) {
    if (platform::EqualsIgnoringCase(path.substr(i, kPhp.size()), kPhp)) {
      return path.substr(0, i + kPhp.size());
    }
  }
  return path;
}

std::optional<ScriptMatch> FindScriptPrefix(const std::string& document_root,
                                            std::string_view url_path) {
  // Every "/" after the first ends a candidate prefix.
  for (std::size_t end = url_path.find('/', 1); end != std::string_view::npos;
       end = url_path.find('/', end + 1)) {
    // For "/app/index.php/users/7" the prefix "/app" fails IsPhp, then "/app/index.php" matches
    // and leaves "/users/7" as path_info.
    const std::string_view prefix = url_path.substr(0, end);
    if (!IsPhp(prefix)) continue;
    std::string file_path = JoinRoot(document_root, prefix);
    if (!platform::FileInfoOf(file_path).IsFile()) continue;
    ScriptMatch match;
    match.file_path = std::move(file_path);
    match.document = std::string(url_path);
    match.url.script_name = std::string(prefix);
    match.url.path_info = std::string(url_path.substr(end));
    return match;
  }
  return std::nullopt;
}

std::optional<ScriptMatch> FindFallbackScript(const std::string& document_root,
                                              std::string_view fallback) {
  // Checked on the text as configured, before ExpandPath changes it.
  if (fallback.empty() || HasDotDotSegment(fallback)) return std::nullopt;
  std::string url_path = platform::ExpandPath("/" + std::string(fallback));
  if (url_path == "/" || url_path.back() == '/' || !IsPhp(url_path)) return std::nullopt;
  std::string file_path = JoinRoot(document_root, url_path);
  if (!platform::FileInfoOf(file_path).IsFile()) return std::nullopt;
  ScriptMatch match;
  match.file_path = std::move(file_path);
  match.document = url_path;
  // Moved last, since document needs its own copy first. path_info stays unset, so no PATH_INFO is
  // registered.
  match.url.script_name = std::move(url_path);
  return match;
}

}  // namespace larkspire::handler
