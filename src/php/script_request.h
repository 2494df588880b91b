#pragma once
// The per-request record tying one running script to its HTTP request.

#include <cstdint>
#include <optional>
#include <string>

#include "http/connection.h"
#include "http/server.h"
#include "http/request.h"
#include "http/response.h"

namespace larkspire::php {

class Gateway;

// Created, bound to the thread's engine state and released by
// Gateway::Run; the engine callbacks borrow it. It owns its
// texts only.
class ScriptRequest {
 public:
  Gateway* Runner = nullptr;
  http::Request* RequestInfo = nullptr;
  http::Response* ResponseInfo = nullptr;
  http::Connection* Context = nullptr;
  http::Server* Server = nullptr;
  std::string DocumentRoot;
  std::string Document;
  std::string PathTranslated;
  std::string ServerAdmin;
  // The body's size, as the engine counts it (64 bits).
  std::int64_t PostSize = 0;
  // The full path of the script being run.
  std::string ScriptFileName;
  // SCRIPT_NAME and URL when the request does not name the script by its
  // path alone (a script with extra path, a front controller); empty: the
  // request path up to its first ".php".
  std::string ScriptName;
  // The extra path after the script; none: PATH_INFO and PATH_TRANSLATED
  // are not registered.
  std::optional<std::string> PathInfo;
  // The client's host name, looked up once before the script starts; empty
  // when the lookup fails.
  std::string RemoteHost;
  // The text read_cookies hands the engine; it must live until the request ends.
  std::string CookieText;
};

// The control block of the script running on the calling thread, or null.
ScriptRequest* CurrentScriptRequest();

}  // namespace larkspire::php
