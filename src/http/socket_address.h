#pragma once
// The two ends of a socket as the server names them: an address as text
// (IPv6 without brackets) and a port.

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace larkspire::http {

// The address and port of `peer` (as accept(2) fills it in).
std::pair<std::string, std::uint16_t> PeerOf(const sockaddr_storage& peer);

// The local port `socket` is bound to; none when the system cannot tell
// (errno says why).
std::optional<std::uint16_t> LocalPortOf(int socket);

}  // namespace larkspire::http
