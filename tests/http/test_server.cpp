#include "test_server.h"

namespace larkspire::http::testing {

TestServer::TestServer(TIdHTTPCommandEvent handler, std::chrono::milliseconds idle_timeout) {
  server_.ServerSoftware = kServerSoftware;
  server_.OnCommandGet = std::move(handler);
  server_.IdleTimeout = idle_timeout;
  server_.Bindings.Clear();
  TIdSocketHandle& binding = server_.Bindings.Add();
  binding.IP = "127.0.0.1";
  binding.Port = 0;
  server_.SetActive(true);
  port_ = server_.BoundPorts().at(0);
}

}  // namespace larkspire::http::testing
