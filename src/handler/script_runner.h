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

// One script to run for one request: all the site says of it, taken from
// one view of the site's settings.
struct ScriptCall {
  std::string file_path;      // full path of the script
  std::string document_root;  // absolute, without a trailing "/"
  std::string document;       // PHP_SELF
  ScriptUrl url;
  // The site's PHP settings for this request, as php.ini lines
  // ("name=value", one a line); empty: none.
  std::string php_settings;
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
  // Runs one script for one request and fills the response.
  virtual void Run(const ScriptCall& call, http::Connection& connection, http::Request& request,
                   http::Response& response) = 0;
};

}  // namespace larkspire::handler
