/*
 * Brings up a site behind a real HTTP server on loopback, ready for requests once the constructor
 * returns, and lets a test wait until its connections have drained.
 */
#include "support/handler_site.h"

#include <stdexcept>
#include <thread>
#include <utility>


namespace larkspire::testing {

HandlerSite::HandlerSite(std::string document_root, handler::ScriptRunner* runner,
                         std::chrono::milliseconds idle_timeout, std::string fallback)
    : document_root_(std::move(document_root)), site_(runner) {
  site_.document_root.Store(document_root_);
  site_.fallback.Store(std::move(fallback));
  http::Server& server = server_;
  server.server_software = "Larkspire";
  server.handler = [this](http::Connection& connection, http::Request& request,
                          http::Response& response) { site_.Answer(connection, request, response); };
  server.keeps_body = [this](const http::Request& request) { return site_.RunsScript(request); };
  http::Binding& binding = server.AddBinding();
  binding.address = "127.0.0.1";
  // Port 0 leaves the choice to the kernel, so the real number can be read from BoundPorts only
  // after SetActive(true).
  binding.port = 0;
  server.idle_timeout = idle_timeout;
  server.SetActive(true);
  const std::vector<std::uint16_t> ports = server.BoundPorts();
  if (ports.empty() || ports[0] == 0) throw std::runtime_error("no port bound");
  port_ = ports[0];
}

bool HandlerSite::Idle(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The count is looked at before the clock, so a zero timeout still gives true when no connection
  // is open.
  while (server_.ConnectionCount() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace larkspire::testing
