/*
 * Shuts the sending side once, then drains input in non-blocking passes; the caller keeps the
 * running byte count between passes.
 */
#include "http/lingering_close.h"

#include <sys/socket.h>

#include <cerrno>

namespace larkspire::http {

void BeginLingeringClose(Connection& connection) { ::shutdown(connection.Socket(), SHUT_WR); }

bool DiscardArrived(Connection& connection, std::size_t& discarded) {
  char buffer[8192];
  // Checked only before each read, so the total may overshoot: 65535 can become 73727.
  while (discarded < kLingerBytes) {
    ssize_t got = ::recv(connection.Socket(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    // Zero is the client's orderly close; other errors end the lingering too.
    if (got <= 0) return true;
    discarded += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace larkspire::http
