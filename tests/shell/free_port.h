#pragma once
// A free loopback port for the tests that run the whole program.

#include <cstdint>

namespace larkspire::testing {

// A TCP port that was free a moment ago (bound to port 0, then released).
std::uint16_t FreePort();

// Holds a port bound and listening on every IPv4 address until destroyed.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

 private:
  int fd_ = -1;
};

// True when something accepts connections on 127.0.0.1:port.
bool AcceptsConnections(std::uint16_t port);

}  // namespace larkspire::testing
