#include "http/errors.h"

#include "platform/error_text.h"

namespace larkspire::http {

EIdSocketError EIdSocketError::FromErrno(int error_number) {
  return EIdSocketError(error_number, "Socket Error # " + std::to_string(error_number) + "\r\n" +
                                          platform::system_error_text(error_number));
}

EIdCouldNotBindSocket::EIdCouldNotBindSocket(int last_error)
    : EIdSocketError(last_error, "Could not bind socket. Address and port are already in use.") {}

}  // namespace larkspire::http
