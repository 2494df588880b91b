#include "handler/command_get.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "handler/builtin_icons.h"
#include "handler/document_root.h"
#include "handler/encodeurl.h"
#include "handler/error_pages.h"
#include "handler/listing.h"
#include "handler/methods.h"
#include "handler/script_paths.h"
#include "http/file_request.h"
#include "http/stream.h"
#include "platform/file_info.h"
#include "platform/path_expand.h"

namespace larkspire::handler {

namespace {

void answer_bad_request(http::TIdHTTPResponseInfo& response) {
  response.SetStatusCode(400);
  response.ContentType = http::kGeneratedPageType;
  response.TextBody = kBadRequestPage;
}

void answer_not_found(http::TIdHTTPResponseInfo& response) {
  response.SetStatusCode(404);
  response.ContentType = http::kGeneratedPageType;
  response.TextBody = kNotFoundPage;
}

// rootdir + Path with "." and ".." segments applied. Only a segment that is
// exactly ".." climbs; "..x" and "..." are ordinary names.
std::string resolve(const std::string& rootdir, const std::string& path) {
  return platform::expand_path(rootdir + path);
}

bool inside_root(const std::string& resolved, const std::string& rootdir) {
  return resolved == rootdir || resolved.starts_with(root_prefix(rootdir));
}

// Replaces `resolved` and `info` by the folder's first index document, if
// it has one.
void complete_with_index(std::string& resolved, platform::FileInfo& info, bool engine_active) {
  if (resolved.back() != '/') resolved += '/';
  for (const char* index : {"index.html", "index.htm", "index.php"}) {
    if (std::string_view(index) == "index.php" && !engine_active) break;
    std::string candidate = resolved + index;
    platform::FileInfo candidate_info = platform::file_info(candidate);
    if (candidate_info.is_file()) {
      resolved = std::move(candidate);
      info = candidate_info;
      return;
    }
  }
}

// The request path as mapped into the root: the expanded path less the root.
std::string_view url_path_of(const std::string& resolved, const std::string& rootdir) {
  const std::size_t root_length = root_prefix(rootdir).size() - 1;
  return std::string_view(resolved).substr(std::min(root_length, resolved.size()));
}

void run_script(ScriptRunner& runner, const ScriptMatch& script, http::TIdContext& AContext,
                http::TIdHTTPRequestInfo& ARequestInfo, http::TIdHTTPResponseInfo& AResponseInfo,
                const std::string& rootdir) {
  runner.ExecuteScript(script.file_path, AContext, ARequestInfo, AResponseInfo, rootdir,
                       script.document, script.url);
}

}  // namespace

void IdHTTPServer1CommandGet(http::TIdContext& AContext, http::TIdHTTPRequestInfo& ARequestInfo,
                             http::TIdHTTPResponseInfo& AResponseInfo, const std::string& rootdir,
                             const http::TIdMimeTable& mime_table, ScriptRunner* runner,
                             SortKeyCache* sort_keys, std::string_view fallback) {
  const std::string& method = ARequestInfo.Method;
  if (!is_method_token(method)) return answer_bad_request(AResponseInfo);
  // "OPTIONS *" asks about the server as a whole; no other method names "*".
  if (ARequestInfo.URI == "*") {
    if (method != "OPTIONS") return answer_bad_request(AResponseInfo);
    return answer_other_method(method, AResponseInfo);
  }
  const std::string& path = ARequestInfo.Path;
  // A NUL would end the name the file system sees, not the one tested here.
  if (path.find('\0') != std::string::npos) return answer_bad_request(AResponseInfo);

  std::string resolved = resolve(rootdir, path);
  if (!inside_root(resolved, rootdir)) {
    return answer_bad_request(AResponseInfo);
  }

  // The one look at the entry; the steps below reuse it.
  platform::FileInfo info = platform::file_info(resolved);
  // A script is run for every method, as sent; every other document
  // answers the methods that do not read it alike (OPTIONS 204, the rest
  // 405).
  const bool reads = reads_document(method);
  if (info.is_folder() && !path.ends_with('/')) {
    if (!reads) return answer_other_method(method, AResponseInfo);
    // Without a Host the client gets the address it connected to.
    const std::string host =
        ARequestInfo.Host.empty() ? AContext.LocalAuthority() : ARequestInfo.Host;
    std::string query = ARequestInfo.QueryText.empty() ? "" : "?" + ARequestInfo.QueryText;
    AResponseInfo.RedirectTo("http://" + host + encodeurl(path) + "/" + query);
    return;
  }

  if (std::string_view icon = builtin_icon(path); !icon.empty()) {
    if (!reads) return answer_other_method(method, AResponseInfo);
    AResponseInfo.BodyStream = std::make_unique<http::TReadOnlyMemoryStream>(icon);
    AResponseInfo.ContentType = mime_table.LookupMimeType("x.gif");
    return;
  }

  const bool engine_active = runner != nullptr && runner->EngineActive();
  if (info.is_folder()) complete_with_index(resolved, info, engine_active);

  if (info.is_file()) {
    if (engine_active && is_php(resolved)) {
      runner->ExecuteScript(resolved, AContext, ARequestInfo, AResponseInfo, rootdir, path, {});
    } else if (!reads) {
      answer_other_method(method, AResponseInfo);
    } else {
      // HEAD too: the same header as GET, without the bytes.
      AResponseInfo.ContentType.clear();
      AResponseInfo.SendFile(AContext, resolved, http::file_request_of(ARequestInfo));
    }
    return;
  }

  if (info.is_folder()) {
    if (!reads) return answer_other_method(method, AResponseInfo);
    AResponseInfo.ContentType = http::kGeneratedPageType;
    AResponseInfo.TextBody = directory_listing(resolved, path, rootdir, sort_keys);
    return;
  }

  // Nothing of that name: a script followed by extra path, else the site's
  // front controller, else the 404 page.
  if (engine_active && info.kind == platform::EntryKind::Missing) {
    if (auto script = find_script_prefix(rootdir, url_path_of(resolved, rootdir))) {
      return run_script(*runner, *script, AContext, ARequestInfo, AResponseInfo, rootdir);
    }
    if (!fallback.empty()) {
      if (auto script = find_fallback_script(rootdir, fallback)) {
        return run_script(*runner, *script, AContext, ARequestInfo, AResponseInfo, rootdir);
      }
    }
  }
  if (!reads) return answer_other_method(method, AResponseInfo);
  answer_not_found(AResponseInfo);
}

}  // namespace larkspire::handler
