#pragma once
// The request handler behind a real server component on a loopback port,
// with an optional PHP runner: what the load and fault tests talk to.

#include <chrono>
#include <cstdint>
#include <string>

#include "handler/script_runner.h"
#include "http/http_server.h"

namespace larkspire::reliability {

class Site {
 public:
  // Serves `rootdir` on 127.0.0.1 and a port the system picks.
  explicit Site(std::string rootdir, handler::ScriptRunner* runner = nullptr,
                std::chrono::milliseconds idle_timeout = http::kIdleTimeout);
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  std::uint16_t port() const { return port_; }
  http::TIdHTTPServer& server() { return server_; }
  // True once every connection thread has ended (polled for a while).
  bool idle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::string rootdir_;
  handler::ScriptRunner* runner_;
  http::TIdHTTPServer server_;
  std::uint16_t port_ = 0;
};

}  // namespace larkspire::reliability
