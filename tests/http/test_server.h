#pragma once
// An HTTP server on a loopback port with a handler given by the test.

#include <cstdint>
#include <string>
#include <thread>

#include "http/server.h"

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

// Polls `condition` until it holds or `timeout` passes.
template <typename Condition>
bool Eventually(Condition condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace larkspire::http::testing
