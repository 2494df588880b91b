/*
 * Builds the texts the socket exceptions carry. The helpers for place and cause serve both the
 * message fixed when a BindError is constructed and its Where and Cause methods, which build their
 * piece anew from the stored fields, so the wording is the same in both.
 */
#include "http/errors.h"

#include <cerrno>
#include <utility>

#include "platform/error_text.h"
#include "platform/text.h"

namespace larkspire::http {

SocketError SocketError::FromErrno(int error_number) {
  return SocketError(error_number, "Socket Error # " + std::to_string(error_number) + "\r\n" +
                                       platform::SystemErrorText(error_number));
}

namespace {

std::string WhereText(const std::string& address, std::uint16_t port) {
  const std::string on_port = "port " + std::to_string(port);
  return address.empty() ? on_port : address + " " + on_port;
}

std::string CauseText(int error_number) {
  switch (error_number) {
    case EACCES:
    case EPERM: return "permission denied";
    case EADDRNOTAVAIL: return "address not available";
    default: break;
  }
  std::string text = platform::SystemErrorText(error_number);
  // Calling front() on an empty string is undefined, hence the test.
  if (!text.empty()) text.front() = platform::AsciiLower(text.front());
  return text;
}

std::string BindMessage(int error_number, const std::string& address, std::uint16_t port) {
  if (error_number == EADDRINUSE) {
    return "Could not bind socket. Address and port are already in use.";
  }
  return "Could not listen on " + WhereText(address, port) + ": " + CauseText(error_number) + ".";
}

}  // namespace

// The base is initialised before the members, so the message is built from the address parameter
// before the move takes its text.
BindError::BindError(int last_error, std::string address, std::uint16_t port)
    : SocketError(last_error, BindMessage(last_error, address, port)),
      address(std::move(address)),
      port(port) {}

std::string BindError::Where() const { return WhereText(address, port); }

std::string BindError::Cause() const { return CauseText(last_error); }

}  // namespace larkspire::http
