#pragma once
// One served site: the document root and what every request is answered
// from. The HTTP server that brings the requests belongs to its owner.

#include <string>

#include "handler/allowed_hosts.h"
#include "handler/script_runner.h"
#include "handler/sort_key_cache.h"
#include "http/connection.h"
#include "http/mime_types.h"
#include "http/request.h"
#include "http/response.h"
#include "platform/published.h"
#include "platform/published_string.h"

namespace larkspire::handler {

class Site {
 public:
  // `runner` (may be null: no PHP) must outlive the site.
  explicit Site(ScriptRunner* runner);
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // The document root: absolute, without a trailing "/". Replaced whole
  // (on the main thread, at a profile switch) while requests read it; each
  // request takes one value at its start.
  platform::PublishedString document_root;
  // The front controller: a ".php" file's path under the root, run for
  // paths that name nothing; empty: none. Replaced with document_root.
  platform::PublishedString fallback;
  // The PHP settings of every script's request, as php.ini lines
  // ("name=value", one a line); empty: none. Replaced with document_root.
  platform::PublishedString php_settings;

  // The host names served besides the built-in ones and this machine's
  // (looked up now); replaced whole, like document_root. Until it is
  // called, the built-in ones and this machine's.
  void SetAllowedHosts(AllowedHosts hosts);

  // Answers one request (the server's handler): the 403 page for a host
  // that is not allowed (before anything is looked up), the 400 page, a
  // folder redirect, a built-in icon, a PHP script (for every method; 503
  // while the engine is not active), a file, a listing (403 for a file or
  // folder that cannot be read) or the 404 page. Every document but a
  // script answers the methods that do not read it alike: OPTIONS 204, the
  // rest 405, with the methods allowed.
  void Answer(http::Connection& connection, http::Request& request, http::Response& response);

  // Whether `request` runs a script (as Answer would answer it now): only
  // then is its body kept; other bodies are read past.
  bool RunsScript(const http::Request& request) const;

  const http::MimeTypes& MimeTable() const { return mime_types_; }

 private:
  bool EngineActive() const;
  std::string InactiveReason() const;

  // Runs the ".php" files; may be null.
  ScriptRunner* const runner_;
  const http::MimeTypes mime_types_;
  platform::Published<AllowedHosts> allowed_hosts_;
  // Collation keys of the names listed so far, shared by every request.
  SortKeyCache sort_keys_;
};

}  // namespace larkspire::handler
