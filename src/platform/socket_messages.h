#pragma once
// Messages between the processes of the program over a local socket pair:
// each message arrives whole or not at all, and may carry open file
// descriptors (SCM_RIGHTS), which the receiver then owns.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace larkspire::platform {

// At most this many descriptors travel with one message.
inline constexpr std::size_t kMaxMessageFds = 8;

// Two connected ends (AF_UNIX, SOCK_SEQPACKET, closed on exec). Throws
// "Cannot make a socket pair. <system's text>".
std::pair<UniqueFd, UniqueFd> MessageSocketPair();

struct Message {
  std::string bytes;
  std::vector<UniqueFd> fds;
};

// Sends `bytes` and copies of `fds` as one message, waiting while the
// socket's buffer is full. A message too large for one packet goes in an
// unnamed memory file that travels as a descriptor of its own. Throws
// "Cannot send a message. <system's text>" (the peer has gone: EPIPE).
void SendMessage(int socket, std::string_view bytes, const std::vector<int>& fds = {});
// As SendMessage without waiting: false, with nothing sent, when the
// socket's buffer has no room for the message now.
bool TrySendMessage(int socket, std::string_view bytes, const std::vector<int>& fds = {});

// The next message, waiting for it; none when the peer has closed its end
// (or the socket was shut down). Throws "Cannot receive a message.
// <system's text>" on any other failure.
std::optional<Message> ReceiveMessage(int socket);
// The next message if one waits, without waiting; none when none waits, or
// when the peer has closed its end (then `closed` is set). Throws as
// ReceiveMessage.
std::optional<Message> TryReceiveMessage(int socket, bool& closed);

}  // namespace larkspire::platform
