#pragma once
// The request handler behind a real HTTP server component on a loopback
// port, as the program runs it: what the end-to-end tests talk to.

#include <chrono>
#include <cstdint>
#include <string>

#include "handler/script_runner.h"
#include "handler/sort_key_cache.h"
#include "http/http_server.h"

namespace larkspire::testing {

class HandlerSite {
 public:
  // Serves `rootdir` on 127.0.0.1 and a port the system picks, with an
  // optional PHP runner and the listing's kept collation keys.
  explicit HandlerSite(std::string rootdir, handler::ScriptRunner* runner = nullptr,
                       std::chrono::milliseconds idle_timeout = http::kIdleTimeout);
  ~HandlerSite();
  HandlerSite(const HandlerSite&) = delete;
  HandlerSite& operator=(const HandlerSite&) = delete;

  std::uint16_t port() const { return port_; }
  http::TIdHTTPServer& server() { return server_; }
  const http::TIdMimeTable& mime_table() const { return server_.MIMETable(); }
  const std::string& rootdir() const { return rootdir_; }

  // Stops the listener (every connection thread ends).
  void stop() { server_.SetActive(false); }
  // True once every connection has ended (polled for a while).
  bool idle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::string rootdir_;
  handler::ScriptRunner* runner_;
  handler::SortKeyCache sort_keys_;
  http::TIdHTTPServer server_;  // last: its threads use the members above
  std::uint16_t port_ = 0;
};

}  // namespace larkspire::testing
