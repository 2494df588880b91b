/*
 * Opens plain IPv4 TCP sockets so that tests can find, occupy and probe ports. FreePort and
 * PortHolder both bind through BoundSocket, which throws when the port cannot be had;
 * AcceptsConnections makes a real connection instead.
 */
#include "free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace larkspire::testing {

namespace {

int BoundSocket(std::uint16_t port, in_addr_t address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    // Saved first, because close may overwrite errno.
    int error = errno;
    ::close(fd);
    throw std::runtime_error(std::string("bind: ") + std::strerror(error));
  }
  return fd;
}

}  // namespace

std::uint16_t FreePort() {
  // Port 0 lets the system choose, and getsockname then reads the choice back. Once closed, the
  // port is no longer reserved, so callers should bind it soon.
  int fd = BoundSocket(0, INADDR_ANY);
  sockaddr_in where{};
  socklen_t length = sizeof where;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
  ::close(fd);
  return ntohs(where.sin_port);
}

PortHolder::PortHolder(std::uint16_t port) : fd_(BoundSocket(port, INADDR_ANY)) {
  ::listen(fd_, 1);
}

PortHolder::~PortHolder() { ::close(fd_); }

bool AcceptsConnections(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  ::close(fd);
  return connected;
}

}  // namespace larkspire::testing
