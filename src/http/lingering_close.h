#pragma once
// The end of a connection whose client may still be sending: half-close,
// then read and drop what still arrives, for a bounded while, so that
// unread request bytes do not turn the close into a reset that could
// destroy the answer on its way. The listener's event loop does the
// reading as the bytes arrive.

#include <chrono>
#include <cstddef>

#include "http/connection.h"

namespace larkspire::http {

// How long, and how much, a closing connection still reads and discards.
inline constexpr std::chrono::milliseconds kLingerTime = std::chrono::seconds(2);
inline constexpr std::size_t kLingerBytes = 64 * 1024;

// Says to the client that the answer is complete (shuts the sending side).
void BeginLingeringClose(Connection& connection);

// Reads and drops what has arrived, without waiting, adding to
// `discarded`; true once the connection can be closed: the client has
// closed or failed, or kLingerBytes have been dropped.
bool DiscardArrived(Connection& connection, std::size_t& discarded);

}  // namespace larkspire::http
