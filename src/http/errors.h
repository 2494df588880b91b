#pragma once
// Errors raised by the HTTP layer.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace larkspire::http {

// A failure of a socket operation. The server never answers these with a
// 500 page: the connection is simply closed.
class SocketError : public std::runtime_error {
 public:
  SocketError(int last_error, const std::string& message)
      : std::runtime_error(message), last_error(last_error) {}
  // "Socket Error # %d\r\n%s" with the error number and the system's text.
  static SocketError FromErrno(int error_number);
  int last_error;
};

// A failure to bind a listening socket. The address or port in use
// (EADDRINUSE): "Could not bind socket. Address and port are already in
// use."; any other cause says what it is and names the address and port:
// "Could not listen on port 80: permission denied."
class BindError : public SocketError {
 public:
  // `address` empty: every local address.
  BindError(int last_error, std::string address, std::uint16_t port);
  // "port 80", or "127.0.0.2 port 80" for one address.
  std::string Where() const;
  // The cause in a few words: "permission denied", "address not available",
  // else the system's text with its first letter lowered.
  std::string Cause() const;

  std::string address;
  std::uint16_t port;
};

// The peer closed the connection or reset it while we were writing.
class PeerClosed : public SocketError {
 public:
  PeerClosed() : SocketError(0, "Connection Closed Gracefully.") {}
};

}  // namespace larkspire::http
