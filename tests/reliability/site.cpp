/*
 * Runs the request handler behind an HTTP server on a loopback port: construction binds and starts
 * it, requests reach the handler with the root and the optional script runner, and destruction
 * stops it.
 */
#include "site.h"

#include <stdexcept>
#include <thread>

#include "handler/command_get.h"

namespace larkspire::reliability {

Site::Site(std::string rootdir, handler::ScriptRunner* runner,
           std::chrono::milliseconds idle_timeout)
    : rootdir_(std::move(rootdir)), runner_(runner) {
  http::TIdSocketHandle& binding = server_.Bindings.Add();
  binding.IP = "127.0.0.1";
  // Port 0 lets the system pick a free port, which is read back once the server is active.
  binding.Port = 0;
  server_.ServerSoftware = "Larkspire";
  server_.IdleTimeout = idle_timeout;
  // Captures this, so the object must keep its address while the server runs.
  server_.OnCommandGet = [this](http::TIdContext& context, http::TIdHTTPRequestInfo& request,
                                http::TIdHTTPResponseInfo& response) {
    handler::IdHTTPServer1CommandGet(context, request, response, rootdir_, server_.MIMETable(),
                                     runner_);
  };
  server_.SetActive(true);
  port_ = server_.BoundPorts().at(0);
  if (port_ == 0) throw std::runtime_error("no port bound");
}

Site::~Site() { server_.SetActive(false); }

bool Site::idle(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (server_.ConnectionCount() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace larkspire::reliability
