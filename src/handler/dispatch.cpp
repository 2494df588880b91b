#include "handler/dispatch.h"

#include <algorithm>
#include <string_view>

#include "handler/builtin_icons.h"
#include "handler/document_root.h"
#include "handler/methods.h"
#include "platform/file_info.h"
#include "platform/path_expand.h"

namespace larkspire::handler {

namespace {

// document_root + path with "." and ".." segments applied. Only a segment
// that is exactly ".." climbs; "..x" and "..." are ordinary names.
std::string resolve(const std::string& document_root, const std::string& path) {
  return platform::expand_path(document_root + path);
}

bool inside_root(const std::string& resolved, const std::string& document_root) {
  return resolved == document_root || resolved.starts_with(root_prefix(document_root));
}

// Replaces `resolved` and `info` by the folder's first index document, if
// it has one.
void complete_with_index(std::string& resolved, platform::FileInfo& info, bool engine_active) {
  if (resolved.back() != '/') resolved += '/';
  for (const char* index : {"index.html", "index.htm", "index.php"}) {
    if (std::string_view(index) == "index.php" && !engine_active) break;
    std::string candidate = resolved + index;
    platform::FileInfo candidate_info = platform::FileInfoOf(candidate);
    if (candidate_info.is_file()) {
      resolved = std::move(candidate);
      info = candidate_info;
      return;
    }
  }
}

// The request path as mapped into the root: the expanded path less the root.
std::string_view url_path_of(const std::string& resolved, const std::string& document_root) {
  const std::size_t root_length = root_prefix(document_root).size() - 1;
  return std::string_view(resolved).substr(std::min(root_length, resolved.size()));
}

Target of_kind(TargetKind kind, std::string resolved = {}) {
  Target target;
  target.kind = kind;
  target.resolved = std::move(resolved);
  return target;
}

Target script_target(ScriptMatch script) {
  Target target = of_kind(TargetKind::kScript, script.file_path);
  target.script = std::move(script);
  return target;
}

}  // namespace

Target Classify(const http::Request& request, const std::string& document_root,
                bool engine_active, std::string_view fallback) {
  if (!is_method_token(request.method)) return of_kind(TargetKind::kBadRequest);
  // "OPTIONS *" asks about the server as a whole; no other method names "*".
  if (request.uri == "*") {
    return of_kind(request.method == "OPTIONS" ? TargetKind::kServerOptions
                                               : TargetKind::kBadRequest);
  }
  const std::string& path = request.path;
  // A NUL would end the name the file system sees, not the one tested here.
  if (path.find('\0') != std::string::npos) return of_kind(TargetKind::kBadRequest);
  std::string resolved = resolve(document_root, path);
  if (!inside_root(resolved, document_root)) return of_kind(TargetKind::kBadRequest);

  // The one look at the entry; the steps below reuse it.
  platform::FileInfo info = platform::FileInfoOf(resolved);
  if (info.is_folder() && !path.ends_with('/')) return of_kind(TargetKind::kRedirect, resolved);
  if (std::string_view icon = builtin_icon(path); !icon.empty()) {
    Target target = of_kind(TargetKind::kIcon);
    target.icon = icon;
    return target;
  }
  if (info.is_folder()) complete_with_index(resolved, info, engine_active);
  if (info.is_file()) {
    if (engine_active && is_php(resolved)) {
      return script_target({resolved, path, {}});
    }
    return of_kind(TargetKind::kFile, std::move(resolved));
  }
  if (info.is_folder()) return of_kind(TargetKind::kListing, std::move(resolved));

  // Nothing of that name: a script followed by extra path, else the site's
  // front controller.
  if (engine_active && info.kind == platform::EntryKind::Missing) {
    if (auto script = find_script_prefix(document_root, url_path_of(resolved, document_root))) {
      return script_target(std::move(*script));
    }
    if (!fallback.empty()) {
      if (auto script = find_fallback_script(document_root, fallback)) {
        return script_target(std::move(*script));
      }
    }
  }
  return of_kind(TargetKind::kMissing, std::move(resolved));
}

}  // namespace larkspire::handler
