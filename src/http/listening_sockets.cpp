#include "http/listening_sockets.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <iterator>
#include <optional>
#include <string>

#include "http/errors.h"
#include "http/socket_address.h"

namespace larkspire::http {

void SetSocketTimeout(int socket, int option, std::chrono::milliseconds limit) {
  if (limit.count() < 0) limit = std::chrono::milliseconds(0);
  timeval value{};
  value.tv_sec = static_cast<time_t>(limit.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(socket, SOL_SOCKET, option, &value, sizeof value);
}

namespace {

platform::UniqueFd NewListeningSocket(int family) {
  platform::UniqueFd socket(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return socket;
  // Connections this server closed linger in TIME_WAIT on its port for a
  // minute; without this a restart on the same port (a profile switch)
  // would fail to bind. A port another socket listens on still fails.
  int on = 1;
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return socket;
}

// A listening socket bound to the binding's address (IPv4 for every
// address and for the loopback pair, whose IPv6 halves have sockets of
// their own) and port.
platform::UniqueFd BindMain(const Binding& binding) {
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(binding.port);
  const bool ipv6 = ::inet_pton(AF_INET6, binding.address.c_str(), &v6.sin6_addr) == 1;
  platform::UniqueFd socket = NewListeningSocket(ipv6 ? AF_INET6 : AF_INET);
  if (!socket) throw SocketError::FromErrno(errno);
  int on = 1;
  if (ipv6) {
    if (::setsockopt(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
        ::bind(socket.Get(), reinterpret_cast<sockaddr*>(&v6), sizeof v6) != 0) {
      throw BindError(errno, binding.address, binding.port);
    }
    return socket;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(binding.port);
  address.sin_addr.s_addr =
      htonl(binding.address == kLoopbackAddresses ? INADDR_LOOPBACK : INADDR_ANY);
  bool valid = binding.address.empty() || binding.address == kLoopbackAddresses ||
               ::inet_pton(AF_INET, binding.address.c_str(), &address.sin_addr) == 1;
  if (!valid || ::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw BindError(valid ? errno : EADDRNOTAVAIL, binding.address, binding.port);
  }
  return socket;
}

// A listening socket on `address` (every IPv6 address, or ::1) and the
// port, IPv6 only (IPv4 has its own socket); none when the machine has no
// IPv6, so that the server then listens on IPv4 alone. For every address,
// also none when the port cannot be taken there; ::1 taken by another
// program fails (a browser asking for "localhost" may try it first).
platform::UniqueFd BindIpv6(const in6_addr& address, std::uint16_t port) {
  platform::UniqueFd socket = NewListeningSocket(AF_INET6);
  if (!socket) return socket;
  int on = 1;
  sockaddr_in6 bound{};
  bound.sin6_family = AF_INET6;
  bound.sin6_port = htons(port);
  bound.sin6_addr = address;
  if (::setsockopt(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
      ::bind(socket.Get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
    const bool loopback = IN6_IS_ADDR_LOOPBACK(&address);
    if (loopback && errno != EADDRNOTAVAIL && errno != EAFNOSUPPORT) {
      throw BindError(errno, "::1", port);
    }
    return {};
  }
  return socket;
}

std::uint16_t BoundPort(int socket) {
  const std::optional<std::uint16_t> port = LocalPortOf(socket);
  if (!port) throw SocketError::FromErrno(errno);
  return *port;
}

}  // namespace

ListeningSockets::ListeningSockets(const std::vector<Binding>& bindings, int listen_queue,
                                   std::chrono::milliseconds idle_timeout) {
  for (const Binding& binding : bindings) {
    sockets_.push_back({BindMain(binding), 0});
    sockets_.back().port = BoundPort(sockets_.back().socket.Get());
    ports_.push_back(sockets_.back().port);
  }
  // The IPv6 halves, on the ports their IPv4 halves took.
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const std::string& address = bindings[i].address;
    if (!address.empty() && address != kLoopbackAddresses) continue;
    platform::UniqueFd v6 = BindIpv6(address.empty() ? in6addr_any : in6addr_loopback, ports_[i]);
    if (v6) sockets_.push_back({std::move(v6), ports_[i]});
  }
  for (const ListeningSocket& listening : sockets_) {
    const int socket = listening.socket.Get();
    // Inherited by every accepted connection: the idle limits of reading
    // and writing.
    SetSocketTimeout(socket, SO_RCVTIMEO, idle_timeout);
    SetSocketTimeout(socket, SO_SNDTIMEO, idle_timeout);
    if (::listen(socket, listen_queue) != 0) throw SocketError::FromErrno(errno);
  }
}

void ListeningSockets::DropNewConnections() const {
  sock_filter drop_syn[] = {
      {BPF_LD | BPF_B | BPF_ABS, 0, 0, 13},     // the TCP header's flags
      {BPF_ALU | BPF_AND | BPF_K, 0, 0, 0x12},  // SYN and ACK
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0x02},  // SYN alone?
      {BPF_RET | BPF_K, 0, 0, 0},               // dropped
      {BPF_RET | BPF_K, 0, 0, 0xFFFFFFFF},      // kept
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(drop_syn)), drop_syn};
  for (const ListeningSocket& listening : sockets_) {
    ::setsockopt(listening.socket.Get(), SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter);
  }
}

void ListeningSockets::StopListening() const {
  for (const ListeningSocket& listening : sockets_) ::shutdown(listening.socket.Get(), SHUT_RD);
}

}  // namespace larkspire::http
