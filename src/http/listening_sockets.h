#pragma once
// The listening sockets of an active server: one per binding, and the IPv6
// halves of the bindings on every address or on the loopback addresses;
// the filter that lets no new connection in once the listener retires.

#include <chrono>
#include <cstdint>
#include <vector>

#include "http/server.h"
#include "platform/unique_fd.h"

namespace larkspire::http {

struct ListeningSocket {
  platform::UniqueFd socket;  // non-blocking
  std::uint16_t port;         // the port bound
};

class ListeningSockets {
 public:
  // Binds every binding (a binding without an address, or on the loopback
  // addresses, takes its IPv6 half on the same port when the machine has
  // IPv6) and listens with `listen_queue`; the connections accepted
  // inherit `idle_timeout` as the limit of their blocking reads and
  // writes. Throws BindError / SocketError, with nothing left open.
  ListeningSockets(const std::vector<Binding>& bindings, int listen_queue,
                   std::chrono::milliseconds idle_timeout);

  // IPv4 ones first, one per binding, then the IPv6 halves.
  const std::vector<ListeningSocket>& All() const { return sockets_; }
  // The port bound for each binding.
  const std::vector<std::uint16_t>& Ports() const { return ports_; }

  // From now on a new connection is not let in: a SYN is dropped (the
  // client sends it again a second later, to whatever listens then),
  // while handshakes already under way complete.
  void DropNewConnections() const;
  // No longer listening, for every process that holds the sockets (the
  // shutdown is the socket's, not the descriptor's): a new SYN is refused,
  // the connections the listen queue holds are reset, and the port is
  // free. The descriptors stay open until this goes.
  void StopListening() const;

 private:
  std::vector<ListeningSocket> sockets_;
  std::vector<std::uint16_t> ports_;
};

// Sets one timeout of a socket (SO_RCVTIMEO or SO_SNDTIMEO); none when the
// limit is not positive.
void SetSocketTimeout(int socket, int option, std::chrono::milliseconds limit);

}  // namespace larkspire::http
