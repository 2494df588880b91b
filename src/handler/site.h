#pragma once
// One served site: what the request handler reads for every request, and
// the HTTP server component whose connection threads run it.

#include <string>

#include "handler/script_runner.h"
#include "handler/sort_key_cache.h"
#include "http/context.h"
#include "http/http_server.h"
#include "http/request_info.h"
#include "http/response_info.h"
#include "platform/published_string.h"

namespace larkspire::handler {

class Site {
 public:
  // `runner` (may be null: no PHP) must outlive the site. The server is
  // made with no binding and not active; OnCommandGet runs the handler.
  explicit Site(ScriptRunner* runner);
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // The document root: absolute, without a trailing "/". Replaced whole
  // (on the main thread, at a profile switch) while requests read it; each
  // request takes one value at its start.
  platform::PublishedString rootdir;
  // The front controller: a ".php" file's path under the root, run for
  // paths that name nothing; empty: none. Replaced with rootdir.
  platform::PublishedString fallback;
  // Runs the ".php" files; set once, before the listener starts.
  ScriptRunner* const runner;
  // Collation keys of the names listed so far, shared by every request.
  SortKeyCache sort_keys;
  // Declared last, so destroyed first: destroying it stops the listener
  // and waits for every connection thread, which use the members above.
  http::TIdHTTPServer IdHTTPServer1;
};

// Whether `request` may reach a script of `runner` (an active engine, and a
// path that names a ".php" file or a folder, whose index may be one): only
// then is its body kept; other bodies are read past.
bool MayRunScript(const ScriptRunner* runner, const http::TIdHTTPRequestInfo& request);

// The handler of one request on `site`: takes `rootdir` once, then answers
// as the handler of command_get.h does.
void IdHTTPServer1CommandGet(http::TIdContext& AContext, http::TIdHTTPRequestInfo& ARequestInfo,
                             http::TIdHTTPResponseInfo& AResponseInfo, Site& site);

}  // namespace larkspire::handler
