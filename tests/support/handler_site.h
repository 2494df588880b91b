#pragma once
// The program's site on a loopback port: what the end-to-end tests talk to.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "handler/script_runner.h"
#include "handler/site.h"
#include "http/server.h"

namespace larkspire::testing {

// Called with the site's server before it activates (`active` false) and
// right after (true): what the program adds around its listener.
using ServerWiring = std::function<void(http::Server& server, bool active)>;

class HandlerSite {
 public:
  // Serves `document_root` on 127.0.0.1 and a port the system picks, with an
  // optional PHP runner, the listing's kept collation keys and the site's
  // front controller (`fallback`, empty: none).
  explicit HandlerSite(std::string document_root, handler::ScriptRunner* runner = nullptr,
                       std::chrono::milliseconds idle_timeout = http::kIdleTimeout,
                       std::string fallback = {}, const ServerWiring& wiring = {});
  HandlerSite(const HandlerSite&) = delete;
  HandlerSite& operator=(const HandlerSite&) = delete;

  std::uint16_t Port() const { return port_; }
  http::Server& HttpServer() { return server_; }
  const http::MimeTypes& MimeTable() const { return site_.MimeTable(); }
  const std::string& DocumentRoot() const { return document_root_; }

  // Stops the listener (every connection thread ends).
  void Stop() { server_.SetActive(false); }
  // True once every connection has ended (polled for a while).
  bool Idle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::string document_root_;
  handler::Site site_;
  http::Server server_;  // after the site: stopped before it goes
  std::uint16_t port_ = 0;
};

}  // namespace larkspire::testing
