#include "handler/dispatch.h"

#include <algorithm>
#include <string_view>

#include "handler/builtin_icons.h"
#include "handler/document_root.h"
#include "handler/methods.h"
#include "platform/file_info.h"
#include "platform/opened_file.h"

namespace larkspire::handler {

namespace {

bool InsideRoot(const std::string& resolved, const std::string& document_root) {
  return resolved == document_root || resolved.starts_with(RootPrefix(document_root));
}

// Replaces `resolved` and `info` by the folder's first index document, if
// it has one.
void CompleteWithIndex(std::string& resolved, platform::FileInfo& info) {
  if (resolved.back() != '/') resolved += '/';
  for (const char* index : {"index.html", "index.htm", "index.php"}) {
    std::string candidate = resolved + index;
    platform::FileInfo candidate_info = platform::FileInfoOf(candidate);
    if (candidate_info.IsFile()) {
      resolved = std::move(candidate);
      info = candidate_info;
      return;
    }
  }
}

// The request path as mapped into the root: the expanded path less the root.
std::string_view UrlPathOf(const std::string& resolved, const std::string& document_root) {
  const std::size_t root_length = RootPrefix(document_root).size() - 1;
  return std::string_view(resolved).substr(std::min(root_length, resolved.size()));
}

Target OfKind(TargetKind kind, std::string resolved = {}) {
  Target target;
  target.kind = kind;
  target.resolved = std::move(resolved);
  return target;
}

Target ScriptTarget(ScriptMatch script) {
  Target target = OfKind(TargetKind::kScript, script.file_path);
  target.script = std::move(script);
  return target;
}

}  // namespace

Target Classify(const http::Request& request, const std::string& document_root,
                std::string_view fallback) {
  if (!IsMethodToken(request.method)) return OfKind(TargetKind::kBadRequest);
  // "OPTIONS *" asks about the server as a whole; no other method names "*".
  if (request.uri == "*") {
    return OfKind(request.method == "OPTIONS" ? TargetKind::kServerOptions
                                              : TargetKind::kBadRequest);
  }
  const std::string& path = request.path;
  // A NUL would end the name the file system sees, not the one tested here.
  if (path.find('\0') != std::string::npos) return OfKind(TargetKind::kBadRequest);
  std::string resolved = ResolveUnderRoot(document_root, path);
  if (!InsideRoot(resolved, document_root)) return OfKind(TargetKind::kBadRequest);

  // The one look at the entry; the steps below reuse it. A name that may
  // be a file to send is opened at once: the open is the look.
  platform::FileInfo info;
  std::unique_ptr<platform::OpenedFile> file;
  if (!path.ends_with('/') && !IsPhp(resolved)) {
    file = platform::OpenIfFile(resolved, info);
  } else {
    info = platform::FileInfoOf(resolved);
  }
  if (info.IsFolder() && !path.ends_with('/')) return OfKind(TargetKind::kRedirect, resolved);
  if (std::string_view icon = BuiltinIcon(path); !icon.empty()) {
    Target target = OfKind(TargetKind::kIcon);
    target.icon = icon;
    return target;
  }
  if (info.IsFolder()) CompleteWithIndex(resolved, info);
  if (info.IsFile()) {
    if (IsPhp(resolved)) {
      return ScriptTarget({resolved, path, {}});
    }
    Target target = OfKind(TargetKind::kFile, std::move(resolved));
    target.file = std::move(file);
    return target;
  }
  if (info.IsFolder()) return OfKind(TargetKind::kListing, std::move(resolved));

  // Nothing of that name: a script followed by extra path, else the site's
  // front controller.
  if (info.kind == platform::EntryKind::kMissing) {
    if (auto script = FindScriptPrefix(document_root, UrlPathOf(resolved, document_root))) {
      return ScriptTarget(std::move(*script));
    }
    if (!fallback.empty()) {
      if (auto script = FindFallbackScript(document_root, fallback)) {
        return ScriptTarget(std::move(*script));
      }
    }
  }
  return OfKind(TargetKind::kMissing, std::move(resolved));
}

}  // namespace larkspire::handler
