#pragma once
// The handler of every request.

#include <string>
#include <string_view>

#include "handler/script_runner.h"
#include "handler/sort_key_cache.h"
#include "http/context.h"
#include "http/mime_table.h"
#include "http/request_info.h"
#include "http/response_info.h"

namespace larkspire::handler {

// Maps the request onto `rootdir` (the value the caller took once for this
// request) and answers it: 400 page, folder redirect, built-in icon, PHP
// script, HEAD answer, file, listing or 404 page. `runner` may be null;
// so may `sort_keys`, the collation keys kept for listings. A path that
// names nothing runs a script it begins with (the rest is PATH_INFO), else
// the `fallback` script (a URL path under the root; empty: none), else
// answers the 404 page. GET, HEAD and POST read documents; any other
// method reaches only a script, and every other document answers it with
// 204 (OPTIONS) or 405; a method that is not a token gets the 400 page.
void IdHTTPServer1CommandGet(http::TIdContext& AContext, http::TIdHTTPRequestInfo& ARequestInfo,
                             http::TIdHTTPResponseInfo& AResponseInfo, const std::string& rootdir,
                             const http::TIdMimeTable& mime_table, ScriptRunner* runner,
                             SortKeyCache* sort_keys = nullptr, std::string_view fallback = {});

}  // namespace larkspire::handler
