#include "http/errors.h"

#include "platform/error_text.h"

namespace larkspire::http {

SocketError SocketError::FromErrno(int error_number) {
  return SocketError(error_number, "Socket Error # " + std::to_string(error_number) + "\r\n" +
                                       platform::SystemErrorText(error_number));
}

BindError::BindError(int last_error)
    : SocketError(last_error, "Could not bind socket. Address and port are already in use.") {}

}  // namespace larkspire::http
