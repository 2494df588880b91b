/*
 * Brings the server up inside the constructor, so a test can connect once the object exists.
 */
#include "test_server.h"

namespace larkspire::http::testing {

TestServer::TestServer(Handler handler, std::chrono::milliseconds idle_timeout) {
  server_.server_software = kServerSoftware;
  server_.handler = std::move(handler);
  server_.idle_timeout = idle_timeout;
  server_.bindings.clear();
  Binding& binding = server_.AddBinding();
  binding.address = "127.0.0.1";
  binding.port = 0;
  server_.SetActive(true);
  // Port 0 lets the system choose, so read it after activation.
  port_ = server_.BoundPorts().at(0);
}

}  // namespace larkspire::http::testing
