#pragma once
// Errors raised by the HTTP layer.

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

// Every bind failure: "Could not bind socket. Address and port are already in use."
class BindError : public SocketError {
 public:
  explicit BindError(int last_error);
};

// The peer closed the connection or reset it while we were writing.
class PeerClosed : public SocketError {
 public:
  PeerClosed() : SocketError(0, "Connection Closed Gracefully.") {}
};

}  // namespace larkspire::http
