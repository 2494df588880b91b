#pragma once
// An HTTP server on a loopback port with a handler given by the test.

#include <cstdint>
#include <string>
#include <thread>

#include "http/server.h"
#include "support/test_support.h"

namespace larkspire::http::testing {

inline constexpr const char* kServerSoftware = "Larkspire";

class TestServer {
 public:
  // Serves on 127.0.0.1 and a port the system picks, with `handler` as
  // OnCommandGet (none: every request gets the default answer).
  explicit TestServer(Handler handler,
                      std::chrono::milliseconds idle_timeout = kIdleTimeout);
  ~TestServer() = default;

  std::uint16_t Port() const { return port_; }
  Server& HttpServer() { return server_; }

 private:
  Server server_;
  std::uint16_t port_ = 0;
};

using larkspire::testing::Eventually;

}  // namespace larkspire::http::testing
