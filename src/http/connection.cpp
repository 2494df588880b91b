#include "http/connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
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

// The failure of a send or receive as the error this layer raises. A
// timeout (the idle limit set on the socket) reads as "timed out".
[[noreturn]] void RaiseIoError(int error_number) {
  if (error_number == EPIPE || error_number == ECONNRESET) throw PeerClosed();
  if (error_number == EAGAIN || error_number == EWOULDBLOCK) error_number = ETIMEDOUT;
  throw SocketError::FromErrno(error_number);
}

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

}  // namespace

Connection::Connection(platform::UniqueFd socket, std::string peer_ip, std::uint16_t peer_port,
                       std::uint16_t local_port)
    : socket_(std::move(socket)),
      peer_ip_(std::move(peer_ip)),
      peer_port_(peer_port),
      local_port_(local_port) {}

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
  return ::ioctl(socket_.Get(), FIONREAD, &count) != 0 || count > 0;
}

bool Connection::PeerGone() const {
  pollfd state{socket_.Get(), POLLRDHUP, 0};
  if (::poll(&state, 1, 0) <= 0) return false;
  return (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Connection::Write(std::string_view bytes) { SendAll(socket_.Get(), bytes, 0); }

void Connection::WritePart(std::string_view bytes) { SendAll(socket_.Get(), bytes, MSG_MORE); }

void Connection::Write(std::string_view first, std::string_view second) { Write({first, second}); }

void Connection::Write(std::initializer_list<std::string_view> buffers) {
  constexpr std::size_t kMaxParts = 8;
  iovec parts[kMaxParts];
  int left = 0;
  for (std::string_view buffer : buffers) {
    if (left == static_cast<int>(kMaxParts)) throw std::length_error("Too many parts to write");
    parts[left++] = {const_cast<char*>(buffer.data()), buffer.size()};
  }
  iovec* next = parts;
  while (left > 0) {
    if (next->iov_len == 0) {
      ++next;
      --left;
      continue;
    }
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<std::size_t>(left);
    ssize_t sent = ::sendmsg(socket_.Get(), &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      RaiseIoError(errno);
    }
    auto done = static_cast<std::size_t>(sent);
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
}

std::size_t Connection::Receive(char* buffer, std::size_t size) {
  while (true) {
    ssize_t got = ::recv(socket_.Get(), buffer, size, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return 0;
    RaiseIoError(errno);
  }
}

std::uint64_t Connection::SendFileRange(int file_fd, std::uint64_t offset, std::uint64_t length) {
  // One call moves at most about 2 GiB; larger files take several.
  constexpr std::uint64_t kMaxPerCall = 1ull << 30;
  auto position = static_cast<off_t>(offset);
  std::uint64_t sent_total = 0;
  while (sent_total < length) {
    std::size_t chunk = static_cast<std::size_t>(std::min(length - sent_total, kMaxPerCall));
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

void Connection::Abort() { ::shutdown(socket_.Get(), SHUT_RDWR); }

std::string ReverseLookup(const std::string& address_text) {
  sockaddr_storage address{};
  socklen_t length = 0;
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
  int result = ::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host,
                             nullptr, 0, NI_NAMEREQD);
  return result == 0 ? std::string(host) : std::string();
}

}  // namespace larkspire::http
