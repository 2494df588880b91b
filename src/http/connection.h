#pragma once
// One accepted connection, as the handler and the PHP gateway see it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace larkspire::http {

// What one non-blocking sendfile(2) round moved.
struct FileSent {
  std::uint64_t bytes = 0;
  bool file_ended = false;  // the file ended before the length asked for
};

class Connection {
 public:
  // Owns a connected socket (none for a connection that only carries the
  // peer's address), closed with the connection.
  Connection(platform::UniqueFd socket, std::string peer_ip, std::uint16_t peer_port,
             std::uint16_t local_port);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int Socket() const { return socket_.Get(); }
  const std::string& PeerIP() const { return peer_ip_; }
  std::uint16_t PeerPort() const { return peer_port_; }
  // The local port of the connection (the port the client connected to).
  std::uint16_t LocalPort() const { return local_port_; }
  // When the connection was made (accepted).
  std::chrono::steady_clock::time_point OpenedAt() const { return opened_at_; }
  // "address:port" of the connection's local end (an IPv6 address in
  // brackets), as a Host header would name it; empty when unknown.
  std::string LocalAuthority() const;
  // Whether bytes have arrived that nothing has read yet. When the system
  // cannot tell (FIONREAD fails), the answer is true, which is safe for
  // each caller: after an answer the session then closes with a lingering
  // close rather than risk a reset that destroys the answer.
  bool HasUnreadInput() const;
  // Whether bytes written are still waiting in the system to be sent (none
  // when it cannot tell). When so, the connection waits for them before it
  // closes (DrainBeforeWritable): a closed connection's queued bytes would
  // be thrown away with a reset when the system runs short of memory for
  // its sockets.
  bool HasUnsentOutput() const;
  // From now on the socket reads as writable only once every byte written
  // has been sent.
  void DrainBeforeWritable();
  // Whether the client has closed its end or reset the connection, asked
  // of the system without waiting: then nobody reads what is still sent.
  bool PeerGone() const;

  // Writes every byte, or throws SocketError / PeerClosed.
  void Write(std::string_view bytes);
  // Like Write, but tells the system that more bytes follow at once (the
  // header before a file), so they can share packets.
  void WritePart(std::string_view bytes);
  // Reads what has arrived, up to `size` bytes, waiting when nothing has;
  // 0 when the peer has closed its side. Throws SocketError on failure
  // or when the idle limit passes.
  std::size_t Receive(char* buffer, std::size_t size);
  // Writes two buffers with one gathering call where possible.
  void Write(std::string_view first, std::string_view second);
  // Writes the buffers in order, with one gathering call where possible.
  void Write(std::initializer_list<std::string_view> parts);
  // Sends `length` bytes of an open file from `offset` with sendfile(2).
  // Returns how many were sent: fewer when the file ended early.
  std::uint64_t SendFileRange(int file_fd, std::uint64_t offset, std::uint64_t length);

  // Like Write(first, second), but only what the socket takes now, without
  // waiting: returns how many bytes went (0 when it takes nothing now).
  // `more`: more bytes follow at once. Throws SocketError / PeerClosed.
  std::size_t SendAvailable(std::string_view first, std::string_view second, bool more);
  // Like SendFileRange, but only what the socket takes now: puts the socket
  // in non-blocking mode for good (a blocking write on it then fails rather
  // than wait). Throws SocketError / PeerClosed.
  FileSent SendFileAvailable(int file_fd, std::uint64_t offset, std::uint64_t length);

  // From now on Receive fails with "timed out" once `deadline` has passed,
  // however often bytes arrive; none: only the idle limit counts.
  void SetReceiveDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    receive_deadline_ = deadline;
  }

  // Shuts the connection down in both directions (used to abort it from
  // another thread when the listener stops).
  void Abort();

 private:
  platform::UniqueFd socket_;
  std::string peer_ip_;
  std::uint16_t peer_port_;
  std::uint16_t local_port_;
  std::chrono::steady_clock::time_point opened_at_ = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> receive_deadline_;
  bool non_blocking_ = false;
};

// The host name of an IPv4 or IPv6 address (as text, IPv6 without
// brackets) by reverse lookup (a name is required); empty text when there
// is none or the lookup fails.
std::string ReverseLookup(const std::string& address_text);

}  // namespace larkspire::http
