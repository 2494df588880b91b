#include "support/handler_site.h"

#include <stdexcept>
#include <thread>
#include <utility>


namespace larkspire::testing {

HandlerSite::HandlerSite(std::string rootdir, handler::ScriptRunner* runner,
                         std::chrono::milliseconds idle_timeout, std::string fallback)
    : rootdir_(std::move(rootdir)), site_(runner) {
  site_.rootdir.Store(rootdir_);
  site_.fallback.Store(std::move(fallback));
  http::TIdHTTPServer& server = site_.IdHTTPServer1;
  http::TIdSocketHandle& binding = server.Bindings.Add();
  binding.IP = "127.0.0.1";
  binding.Port = 0;
  server.IdleTimeout = idle_timeout;
  server.SetActive(true);
  const std::vector<std::uint16_t> ports = server.BoundPorts();
  if (ports.empty() || ports[0] == 0) throw std::runtime_error("no port bound");
  port_ = ports[0];
}

bool HandlerSite::idle(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (site_.IdHTTPServer1.ConnectionCount() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace larkspire::testing
