#pragma once
// What a request names in the document root, decided once for the answer
// and for whether the request's body is kept.

#include <memory>
#include <string>
#include <string_view>

#include "handler/script_paths.h"
#include "http/request.h"
#include "platform/opened_file.h"

namespace larkspire::handler {

enum class TargetKind {
  kBadRequest,     // not a token method, a NUL, a path outside the root: the 400 page
  kServerOptions,  // "OPTIONS *": a question about the server as a whole
  kRedirect,       // a folder named without its trailing "/"
  kIcon,           // one of the listing's built-in icons
  kScript,         // a PHP script, run for every method
  kFile,           // a file, sent as it is
  kListing,        // a folder without an index document
  kMissing,        // nothing of that name: the 404 page
};

struct Target {
  TargetKind kind = TargetKind::kMissing;
  // The entry in the file system: the file, the listed folder, the script.
  std::string resolved;
  // kIcon: the icon's bytes.
  std::string_view icon;
  // kScript: the script and the URL it is run for.
  ScriptMatch script;
  // kFile: the file, opened as it was looked at (none: opened to answer).
  std::unique_ptr<platform::OpenedFile> file;
};

// Maps the request onto `document_root` (absolute, no trailing "/") and
// says what answers it. A folder's index document is looked for
// ("index.html", "index.htm", then "index.php"). A path that names nothing
// is a script it begins with (the rest is PATH_INFO), else the `fallback`
// script (a URL path under the root; empty: none), else missing. A ".php"
// file is always a script, whether or not an engine can run it.
Target Classify(const http::Request& request, const std::string& document_root,
                std::string_view fallback);

}  // namespace larkspire::handler
