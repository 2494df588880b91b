/*
 * Runs a site behind an HTTP server inside the test process: the constructor stores the site's
 * settings, hands request planning to the site, activates the listener and only then learns its
 * port.
 */
#include "support/handler_site.h"

#include <stdexcept>
#include <thread>
#include <utility>

namespace larkspire::testing {

HandlerSite::HandlerSite(std::string document_root, handler::ScriptRunner* runner,
                         std::chrono::milliseconds idle_timeout, std::string fallback,
                         const ServerWiring& wiring)
    : document_root_(std::move(document_root)), site_(runner) {
  handler::SiteSettings settings;
  settings.document_root = document_root_;
  settings.fallback = std::move(fallback);
  site_.Store(std::move(settings));
  http::Server& server = server_;
  server.server_software = "Larkspire";
  // The lambda holds `this`, so the object must stay at its address while the server runs.
  server.planner = [this](const http::Connection& connection, const http::Request& request) {
    return site_.Plan(connection, request);
  };
  http::Binding& binding = server.AddBinding();
  binding.address = "127.0.0.1";
  // The system picks the port, so the number is known only after activation.
  binding.port = 0;
  server.idle_timeout = idle_timeout;
  // An empty function tests false, so a site without wiring skips both calls.
  if (wiring) wiring(server, false);
  server.SetActive(true);
  if (wiring) wiring(server, true);
  const std::vector<std::uint16_t> ports = server.BoundPorts();
  if (ports.empty() || ports[0] == 0) throw std::runtime_error("no port bound");
  port_ = ports[0];
}

bool HandlerSite::Idle(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (server_.ConnectionCount() != 0) {
    // Checked after the count, so a site already idle returns true even with a zero timeout.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace larkspire::testing
