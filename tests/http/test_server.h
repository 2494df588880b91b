#pragma once
// An HTTP server on a loopback port with a handler given by the test.

#include <sched.h>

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

// Keeps the calling thread, and the threads it starts meanwhile (a server
// activated then, with its workers), on one CPU while it lives, so that
// the bound of running workers is small.
class OneCpu {
 public:
  OneCpu() {
    ::sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ::sched_setaffinity(0, sizeof one, &one);
  }
  ~OneCpu() { ::sched_setaffinity(0, sizeof saved_, &saved_); }
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;

 private:
  cpu_set_t saved_;
};

}  // namespace larkspire::http::testing
