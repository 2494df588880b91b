#pragma once
// What the site needs of whatever runs its PHP scripts (the PHP gateway).

#include <optional>
#include <string>

#include "http/connection.h"
#include "http/request.h"
#include "http/response.h"

namespace larkspire::handler {

// Where a script sits in the URL space, when the request names it
// otherwise than by its own path alone.
struct ScriptUrl {
  // SCRIPT_NAME and URL; empty: the request path up to its first ".php".
  std::string script_name;
  // The extra path after the script, beginning with "/"; none when the URL
  // has none (then neither PATH_INFO nor PATH_TRANSLATED is registered).
  std::optional<std::string> path_info;
};

class ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;
  // True once the engine has started; a request for a script is answered
  // 503 otherwise, and its source is never sent.
  virtual bool Active() const = 0;
  // Why the engine is not active (the library was not found, its start-up
  // failed), as the 503 page says it; empty while it is.
  virtual std::string InactiveReason() const = 0;
  // Runs one script for one request and fills the response. `document`
  // is PHP_SELF. `php_settings` are the site's PHP settings for this
  // request, as php.ini lines ("name=value", one a line); empty: none.
  virtual void Run(const std::string& file_path, http::Connection& connection,
                   http::Request& request, http::Response& response,
                   const std::string& document_root, const std::string& document,
                   const ScriptUrl& url, const std::string& php_settings) = 0;
};

}  // namespace larkspire::handler
