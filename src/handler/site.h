#pragma once
// One served site: the settings of the profile it serves and what every
// request is answered from. The HTTP server that brings the requests
// belongs to its owner.

#include <memory>
#include <string>

#include "handler/script_runner.h"
#include "handler/site_settings.h"
#include "handler/sort_key_cache.h"
#include "http/connection.h"
#include "http/mime_types.h"
#include "http/request.h"
#include "http/request_plan.h"
#include "platform/published.h"

namespace larkspire::handler {

class Site {
 public:
  // `runner` (may be null: no PHP) must outlive the site. Until Store is
  // called the settings are empty: no root, no front controller, no PHP
  // settings, the built-in host names and this machine's.
  explicit Site(ScriptRunner* runner);
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // Replaces the settings whole (on the main thread, at a profile switch)
  // while requests read them; this machine's host names (looked up now)
  // are filled in. A request planned before goes on with the settings it
  // took.
  void Store(SiteSettings settings);
  // The settings requests are planned with now.
  std::shared_ptr<const SiteSettings> Settings() const { return settings_.Load(); }

  // Plans one request whose head is in (the server's planner), from one
  // view of the settings, taken now and kept until it is answered; never
  // throws, never null. Its body is kept only for a script that will run.
  // It answers with the 403 page for a host that is not allowed (before
  // anything is looked up), the 400 page, a folder redirect, a built-in
  // icon, a PHP script (for every method; 503 while the engine is not
  // active), a file, a listing (403 for a file or folder that cannot be
  // read) or the 404 page. Every document but a script answers the methods
  // that do not read it alike: OPTIONS 204, the rest 405, with the methods
  // allowed. An error while planning answers 500 with its text.
  std::unique_ptr<http::RequestPlan> Plan(const http::Connection& connection,
                                          const http::Request& request);

  const http::MimeTypes& MimeTable() const { return mime_types_; }

 private:
  class PlannedRequest;

  bool EngineActive() const;
  std::string InactiveReason() const;

  // Runs the ".php" files; may be null.
  ScriptRunner* const runner_;
  const http::MimeTypes mime_types_;
  platform::Published<SiteSettings> settings_;
  // Collation keys of the names listed so far, shared by every request.
  SortKeyCache sort_keys_;
};

}  // namespace larkspire::handler
