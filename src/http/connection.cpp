/*
 * Carries the bytes of one client connection over a socket it owns: plain and gathered writes,
 * file ranges through sendfile, receives with an optional deadline, and queries on the socket's
 * state. Sends come in two styles, one that goes on until everything is out and one that stops
 * when the socket takes no more and reports how far it got. Interrupted transfers are retried, and
 * most other failures go through RaiseIoError, which turns them into exceptions.
 */
#include "http/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "http/errors.h"

namespace larkspire::http {

namespace {

// One sendfile(2) call moves at most about 2 GiB; larger files take several.
constexpr std::uint64_t kMaxPerCall = 1ull << 30;

// The failure of a send or receive as the error this layer raises. A
// timeout (the idle limit set on the socket) reads as "timed out".
[[noreturn]] void RaiseIoError(int error_number) {
  if (error_number == EPIPE || error_number == ECONNRESET) throw PeerClosed();
  if (error_number == EAGAIN || error_number == EWOULDBLOCK) error_number = ETIMEDOUT;
  throw SocketError::FromErrno(error_number);
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL makes a closed peer show up as
// EPIPE, which becomes PeerClosed, instead of a SIGPIPE that would end the process by default.
void SendAll(int socket, std::string_view bytes, int flags) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(socket, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      RaiseIoError(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Sends the `count` buffers of `parts` in order (changing `parts`), with
// gathering calls: every byte, or with MSG_DONTWAIT in `flags` what the
// socket takes now. Returns the bytes sent.
std::size_t SendGathered(int socket, iovec* parts, int count, int flags) {
  iovec* next = parts;
  int left = count;
  std::size_t total = 0;
  while (left > 0) {
    // Empty buffers are passed over here, so sendmsg is never called with nothing left to send.
    if (next->iov_len == 0) {
      ++next;
      --left;
      continue;
    }
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<std::size_t>(left);
    ssize_t sent = ::sendmsg(socket, &message, flags | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if ((flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      RaiseIoError(errno);
    }
    auto done = static_cast<std::size_t>(sent);
    total += done;
    // Skips the buffers sent whole, then trims the one cut short. With parts of 10 and 20 bytes
    // and 15 sent, the first is passed, done drops to 5, and the second goes on from its byte 5
    // with 15 left.
    while (left > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return total;
}

// Waits until `socket` has bytes to read, at most until `deadline` and at
// most its idle limit (SO_RCVTIMEO); raises "timed out" when either passes.
void WaitReadable(int socket, std::chrono::steady_clock::time_point deadline) {
  // Rounded up, so that a remaining 0.4 ms waits 1 ms rather than counting as already passed.
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) RaiseIoError(ETIMEDOUT);
  timeval idle{};
  socklen_t size = sizeof idle;
  if (::getsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &idle, &size) == 0 &&
      (idle.tv_sec > 0 || idle.tv_usec > 0)) {
    // Microseconds round up too: an idle limit of 1500 µs gives 2 ms, and a tiny one never becomes
    // a zero wait.
    left =
        std::min(left, std::chrono::milliseconds(idle.tv_sec * 1000 + (idle.tv_usec + 999) / 1000));
  }
  pollfd waiting{socket, POLLIN, 0};
  int ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), 1'000'000)));
  if (ready == 0) RaiseIoError(ETIMEDOUT);
  // An interrupted wait returns as if readable; Receive then tries again and comes back here with
  // the time left recomputed.
  if (ready < 0 && errno != EINTR) RaiseIoError(errno);
}

}  // namespace

Connection::Connection(platform::UniqueFd socket, std::string peer_ip, std::uint16_t peer_port,
                       std::uint16_t local_port)
    : socket_(std::move(socket)),
      peer_ip_(std::move(peer_ip)),
      peer_port_(peer_port),
      local_port_(local_port) {}

// The local address and port as they would stand in a URL, with IPv6 in brackets so that its
// colons are not mistaken for the one before the port. Empty when the address cannot be read or is
// of another family.
std::string Connection::LocalAuthority() const {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (::getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&local), &size) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (local.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(local);
    if (!::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text)) return {};
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (local.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(local);
    if (!::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text)) return {};
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  return {};
}

bool Connection::HasUnreadInput() const {
  int count = 0;
  // A failed query counts as unread input.
  return ::ioctl(socket_.Get(), FIONREAD, &count) != 0 || count > 0;
}

bool Connection::PeerGone() const {
  // A zero timeout makes this a check without waiting. POLLHUP and POLLERR are reported without
  // being asked for; POLLRDHUP must be requested, and is also set when the peer has closed only
  // its sending side.
  pollfd state{socket_.Get(), POLLRDHUP, 0};
  if (::poll(&state, 1, 0) <= 0) return false;
  return (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool Connection::HasUnsentOutput() const {
  int count = 0;
  // SIOCOUTQNSD counts the bytes not yet sent at all, leaving out those sent but not acknowledged.
  // A failed query counts as none.
  return ::ioctl(socket_.Get(), SIOCOUTQNSD, &count) == 0 && count > 0;
}

void Connection::DrainBeforeWritable() {
  // With a low-water mark of one byte, poll reports the socket writable only once no unsent bytes
  // remain in it.
  int one = 1;
  ::setsockopt(socket_.Get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &one, sizeof one);
}

void Connection::Write(std::string_view bytes) { SendAll(socket_.Get(), bytes, 0); }

// MSG_MORE tells the kernel that more follows, so it may hold back a partly filled segment and
// join it with the next write.
void Connection::WritePart(std::string_view bytes) { SendAll(socket_.Get(), bytes, MSG_MORE); }

void Connection::Write(std::string_view first, std::string_view second) { Write({first, second}); }

void Connection::Write(std::initializer_list<std::string_view> buffers) {
  constexpr std::size_t kMaxParts = 8;
  iovec parts[kMaxParts];
  int count = 0;
  for (std::string_view buffer : buffers) {
    // Thrown while the parts are still being collected, so nothing has been sent.
    if (count == static_cast<int>(kMaxParts)) throw std::length_error("Too many parts to write");
    // iovec has no const form; sending only reads the bytes.
    parts[count++] = {const_cast<char*>(buffer.data()), buffer.size()};
  }
  SendGathered(socket_.Get(), parts, count, 0);
}

// The result counts across both buffers: with a first of 100 bytes, a return of 130 means 30 bytes
// of the second went out. Zero means the socket took nothing now, or both were empty.
std::size_t Connection::SendAvailable(std::string_view first, std::string_view second, bool more) {
  iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                    {const_cast<char*>(second.data()), second.size()}};
  return SendGathered(socket_.Get(), parts, 2, MSG_DONTWAIT | (more ? MSG_MORE : 0));
}

std::size_t Connection::Receive(char* buffer, std::size_t size) {
  while (true) {
    // Under a deadline the read itself must not block, so it is tried first and WaitReadable does
    // the waiting. Without one, recv blocks up to the socket's idle limit.
    ssize_t got = ::recv(socket_.Get(), buffer, size, receive_deadline_ ? MSG_DONTWAIT : 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    // A reset reads as the end of input, whereas on the sending side it raises PeerClosed.
    if (errno == ECONNRESET) return 0;
    if (receive_deadline_ && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      WaitReadable(socket_.Get(), *receive_deadline_);
      continue;
    }
    RaiseIoError(errno);
  }
}

std::uint64_t Connection::SendFileRange(int file_fd, std::uint64_t offset, std::uint64_t length) {
  auto position = static_cast<off_t>(offset);
  std::uint64_t sent_total = 0;
  while (sent_total < length) {
    std::size_t chunk = static_cast<std::size_t>(std::min(length - sent_total, kMaxPerCall));
    // sendfile advances position itself and leaves the file offset of file_fd alone, so the next
    // round continues where this one stopped.
    ssize_t sent = ::sendfile(socket_.Get(), file_fd, &position, chunk);
    if (sent < 0) {
      if (errno == EINTR) continue;
      RaiseIoError(errno);
    }
    if (sent == 0) break;  // the file is shorter than it was
    sent_total += static_cast<std::uint64_t>(sent);
  }
  return sent_total;
}

FileSent Connection::SendFileAvailable(int file_fd, std::uint64_t offset, std::uint64_t length) {
  // sendfile takes no per-call flag like MSG_DONTWAIT, so the socket itself is switched, once, and
  // stays that way. Calls that rely on blocking, such as Write, no longer wait for room
  // afterwards.
  if (!non_blocking_) {
    if (::fcntl(socket_.Get(), F_SETFL, O_NONBLOCK) != 0) RaiseIoError(errno);
    non_blocking_ = true;
  }
  auto position = static_cast<off_t>(offset);
  FileSent sent;
  while (sent.bytes < length) {
    std::size_t chunk = static_cast<std::size_t>(std::min(length - sent.bytes, kMaxPerCall));
    ssize_t moved = ::sendfile(socket_.Get(), file_fd, &position, chunk);
    if (moved < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      RaiseIoError(errno);
    }
    if (moved == 0) {
      // Tells the caller that the file ended early; a short count without this flag means the
      // socket is full and the rest can be sent later.
      sent.file_ended = true;
      break;
    }
    sent.bytes += static_cast<std::uint64_t>(moved);
  }
  return sent;
}

// Ends both directions but keeps the descriptor open, so its number cannot be reused while socket_
// still holds it.
void Connection::Abort() { ::shutdown(socket_.Get(), SHUT_RDWR); }

std::string ReverseLookup(const std::string& address_text) {
  sockaddr_storage address{};
  socklen_t length = 0;
  // Both references view the same storage; the family is set only once the text has parsed as that
  // kind of address.
  auto& v4 = reinterpret_cast<sockaddr_in&>(address);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
  if (::inet_pton(AF_INET, address_text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    length = sizeof v4;
  } else if (::inet_pton(AF_INET6, address_text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    length = sizeof v6;
  } else {
    return {};
  }
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes an address without a name fail, giving an empty result, instead of returning
  // its digits. The lookup may block on the resolver.
  int result = ::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host,
                             nullptr, 0, NI_NAMEREQD);
  return result == 0 ? std::string(host) : std::string();
}

}  // namespace larkspire::http
