#include "platform/socket_messages.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/error_text.h"

namespace larkspire::platform {

namespace {

// Bytes sent in the packet itself; more go in a memory file. Well below
// the socket's buffer, so that a packet never waits for room it cannot get.
constexpr std::size_t kInlineBytes = 64 * 1024;
// The first byte of every packet: the bytes follow, or they are in the
// first descriptor.
constexpr char kInline = 'I';
constexpr char kInFile = 'F';

[[noreturn]] void Fail(const char* what, int error_number) {
  throw std::runtime_error(std::string(what) + " " + SystemErrorText(error_number));
}

UniqueFd BytesInMemoryFile(std::string_view bytes) {
  UniqueFd file(::memfd_create("larkspire-message", MFD_CLOEXEC));
  if (!file) Fail("Cannot send a message.", errno);
  // write may take only part of the bytes, so the rest is offered again until none is left.
  while (!bytes.empty()) {
    const ssize_t written = ::write(file.Get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      Fail("Cannot send a message.", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return file;
}

std::string BytesOfMemoryFile(int file) {
  struct stat status {};
  if (::fstat(file, &status) != 0) Fail("Cannot receive a message.", errno);
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got =
        ::pread(file, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    // An end of file before the size fstat gave sets no errno, so EIO stands in for it.
    if (got <= 0) Fail("Cannot receive a message.", got < 0 ? errno : EIO);
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

// False when `flags` holds MSG_DONTWAIT and the buffer has no room now.
bool SendPacket(int socket, char kind, std::string_view bytes, const std::vector<int>& fds,
                int flags = 0) {
  if (fds.size() > kMaxMessageFds) throw std::invalid_argument("Too many descriptors");
  iovec parts[2] = {{&kind, 1}, {const_cast<char*>(bytes.data()), bytes.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = bytes.empty() ? 1 : 2;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxMessageFds)] = {};
  if (!fds.empty()) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
  }
  while (::sendmsg(socket, &message, MSG_NOSIGNAL | flags) < 0) {
    if ((flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (errno != EINTR) Fail("Cannot send a message.", errno);
  }
  return true;
}

// One message; none when nothing waits (MSG_DONTWAIT in `flags`) or when
// the peer has closed its end (then `closed`).
std::optional<Message> Receive(int socket, int flags, bool& closed) {
  // Made once per thread: a packet is at most this long.
  thread_local std::vector<char> buffer(1 + kInlineBytes);
  Message received;
  iovec part{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (kMaxMessageFds + 1))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | flags);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && (flags & MSG_DONTWAIT) != 0) {
    return std::nullopt;
  }
  closed = got == 0 || (got < 0 && errno == ECONNRESET);
  if (got < 0 && errno == ECONNRESET) return std::nullopt;
  if (got < 0) Fail("Cannot receive a message.", errno);
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      received.fds.emplace_back(fd);
    }
  }
  if (got == 0) return std::nullopt;
  if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0)
    Fail("Cannot receive a message.", EMSGSIZE);
  const char kind = buffer[0];
  received.bytes.assign(buffer.data() + 1, static_cast<std::size_t>(got) - 1);
  if (kind == kInFile) {
    if (received.fds.empty()) Fail("Cannot receive a message.", EBADMSG);
    received.bytes = BytesOfMemoryFile(received.fds.front().Get());
    received.fds.erase(received.fds.begin());
  } else if (kind != kInline) {
    Fail("Cannot receive a message.", EBADMSG);
  }
  return received;
}

// The bytes in the packet, or in a memory file sent as its first
// descriptor when they are many; false as SendPacket.
bool Send(int socket, std::string_view bytes, const std::vector<int>& fds, int flags) {
  if (bytes.size() <= kInlineBytes) return SendPacket(socket, kInline, bytes, fds, flags);
  const UniqueFd file = BytesInMemoryFile(bytes);
  std::vector<int> all{file.Get()};
  all.insert(all.end(), fds.begin(), fds.end());
  return SendPacket(socket, kInFile, {}, all, flags);
}

}  // namespace

std::pair<UniqueFd, UniqueFd> MessageSocketPair() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    Fail("Cannot make a socket pair.", errno);
  }
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

void SendMessage(int socket, std::string_view bytes, const std::vector<int>& fds) {
  Send(socket, bytes, fds, 0);
}

bool TrySendMessage(int socket, std::string_view bytes, const std::vector<int>& fds) {
  return Send(socket, bytes, fds, MSG_DONTWAIT);
}

std::optional<Message> ReceiveMessage(int socket) {
  bool closed = false;
  return Receive(socket, 0, closed);
}

std::optional<Message> TryReceiveMessage(int socket, bool& closed) {
  closed = false;
  return Receive(socket, MSG_DONTWAIT, closed);
}

}  // namespace larkspire::platform
