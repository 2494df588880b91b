/*
 * Turns the system's socket addresses into text and host-order ports, for a peer already known and
 * for a socket's own end.
 */
#include "http/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace larkspire::http {

std::pair<std::string, std::uint16_t> PeerOf(const sockaddr_storage& peer) {
  // Zeroed, so a failed conversion yields an empty address; the size fits the longest IPv6 text
  // and thus IPv4 too.
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return {text, ntohs(v6.sin6_port)};
  }
  // Every family other than AF_INET6 is read as IPv4.
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
  ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  return {text, ntohs(v4.sin_port)};
}

std::optional<std::uint16_t> LocalPortOf(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}

}  // namespace larkspire::http
