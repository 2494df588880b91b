#include "support/handler_site.h"

#include <stdexcept>
#include <thread>
#include <utility>

#include "handler/command_get.h"
#include "platform/collator.h"

namespace larkspire::testing {

HandlerSite::HandlerSite(std::string rootdir, handler::ScriptRunner* runner,
                         std::chrono::milliseconds idle_timeout)
    : rootdir_(std::move(rootdir)), runner_(runner), sort_keys_(platform::Collator::User()) {
  http::TIdSocketHandle& binding = server_.Bindings.Add();
  binding.IP = "127.0.0.1";
  binding.Port = 0;
  server_.ServerSoftware = "Larkspire";
  server_.IdleTimeout = idle_timeout;
  server_.OnCommandGet = [this](http::TIdContext& context, http::TIdHTTPRequestInfo& request,
                                http::TIdHTTPResponseInfo& response) {
    handler::IdHTTPServer1CommandGet(context, request, response, rootdir_, server_.MIMETable(),
                                     runner_, &sort_keys_);
  };
  server_.SetActive(true);
  const std::vector<std::uint16_t> ports = server_.BoundPorts();
  if (ports.empty() || ports[0] == 0) throw std::runtime_error("no port bound");
  port_ = ports[0];
}

HandlerSite::~HandlerSite() { server_.SetActive(false); }

bool HandlerSite::idle(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (server_.ConnectionCount() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace larkspire::testing
