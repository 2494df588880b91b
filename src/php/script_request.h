#pragma once
// The per-request record tying one running script to its HTTP request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/connection.h"
#include "http/request.h"
#include "http/response.h"

namespace larkspire::php {

class ScriptOutput;

// Created, bound to the thread's engine state and released by
// Gateway::Run; the engine callbacks borrow it. It owns its
// texts only.
class ScriptRequest {
 public:
  http::Request* request = nullptr;
  http::Response* response = nullptr;
  http::Connection* connection = nullptr;
  // Where the engine's output callbacks send the script's output.
  ScriptOutput* output = nullptr;
  // Set while a callback that holds objects of its own has the engine
  // write (the information table, the server variables): the engine's
  // abort would jump over them, so an abort noticed then waits for the
  // script's next output.
  bool abort_deferred = false;
  // SERVER_SOFTWARE: the gateway's server software text, which outlives
  // every request.
  std::string_view server_software;
  std::string document_root;
  std::string document;
  std::string path_translated;
  std::string server_admin;
  // The body's size, as the engine counts it (64 bits).
  std::int64_t post_size = 0;
  // The full path of the script being run.
  std::string script_file_name;
  // SCRIPT_NAME and URL when the request does not name the script by its
  // path alone (a script with extra path, a front controller); empty: the
  // request path up to its first ".php".
  std::string script_name;
  // The extra path after the script; none: PATH_INFO and PATH_TRANSLATED
  // are not registered.
  std::optional<std::string> path_info;
  // The client's host name, looked up once before the script starts; empty
  // when the lookup fails.
  std::string remote_host;
  // The site's PHP settings for this request: php.ini lines, set before
  // the request starts and restored by the engine when it ends.
  std::string php_settings;
  // The text read_cookies hands the engine; it must live until the request ends.
  std::string cookie_text;
};

// The control block of the script running on the calling thread, or null.
ScriptRequest* CurrentScriptRequest();

}  // namespace larkspire::php
