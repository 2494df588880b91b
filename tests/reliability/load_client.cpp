/*
 * Runs many HTTP exchanges at once from a single thread, using non-blocking sockets and poll.
 * ExchangeAll takes all clients through three phases, connecting, sending and reading to the end,
 * with one deadline for all of them. A client keeps the same index in the exchanges, descriptors
 * and buffers, and a descriptor of -1 marks one that has dropped out. The other functions build a
 * request, judge a response, and adjust descriptor and socket settings for the tests.
 */
#include "load_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace larkspire::reliability {

namespace {

using Clock = std::chrono::steady_clock;

// Returns -1 on failure, otherwise a socket whose handshake may still be under way; EINPROGRESS is
// the normal case. Whether it succeeded is known only once the socket is writable, from SO_ERROR.
int ConnectNonblocking(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Handshakes the server has not yet taken that a client may start; well
// below the listen queue of 15.
constexpr std::size_t kHandshakesInFlight = 8;

// Never negative, because poll takes a negative timeout as "wait for ever". Less than a whole
// millisecond counts as 0.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// Polls `fds` for `events` until each has been handled by `step` (which
// returns true when that client is done) or the deadline passes.
template <typename Step>
void Drive(std::vector<int>& fds, short events, Clock::time_point deadline, Step step) {
  // Clients without a descriptor count as done from the start, so `step` is never called for them.
  std::vector<bool> done(fds.size(), false);
  std::size_t left = 0;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i] < 0) done[i] = true;
    else ++left;
  }
  std::vector<pollfd> polled;
  std::vector<std::size_t> index;
  while (left > 0 && MillisLeft(deadline) > 0) {
    polled.clear();
    index.clear();
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (done[i]) continue;
      polled.push_back({fds[i], events, 0});
      // Leads from a place in `polled` back to the client: with descriptors {5, -1, 7}, `polled`
      // holds 5 and 7 and `index` holds 0 and 2.
      index.push_back(i);
    }
    int ready = ::poll(polled.data(), polled.size(), std::min(MillisLeft(deadline), 100));
    // After an interrupted poll `ready` is -1, so the loop below is skipped and the next round
    // polls again.
    if (ready < 0 && errno != EINTR) return;
    for (std::size_t k = 0; k < polled.size() && ready > 0; ++k) {
      if (polled[k].revents == 0) continue;
      // poll reports errors and hang-ups even when not asked for them, so a failed socket reaches
      // `step` too and is not waited for until the deadline.
      if (step(index[k], polled[k].revents)) {
        done[index[k]] = true;
        --left;
      }
    }
  }
}

}  // namespace

// Returns how many clients got connected. Without `accepted` there is no pacing, and the clients'
// own view of their handshakes is counted instead.
std::size_t ExchangeAll(std::uint16_t port, std::vector<Exchange>& exchanges,
                         std::chrono::milliseconds timeout,
                         const std::function<std::size_t()>& accepted) {
  auto deadline = Clock::now() + timeout;
  std::vector<int> fds;
  // 1. Every client connected, and taken by the server, before any sends:
  //    a few handshakes at a time, so that the listen queue never
  //    overflows (the kernel would then leave the client in limbo).
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    // With none taken yet, clients 0 to 7 start at once and client 8 waits until the server has
    // taken one.
    while (accepted && accepted() + kHandshakesInFlight <= i && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // A failed connect is stored as -1 too, to keep the indexes in step with `exchanges`.
    fds.push_back(ConnectNonblocking(port));
  }
  while (accepted && accepted() < exchanges.size() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Drive(fds, POLLOUT, deadline, [&](std::size_t i, short) {
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &error, &length);
    exchanges[i].connected = error == 0;
    return true;
  });
  std::size_t connected = accepted ? accepted()
                                   : static_cast<std::size_t>(std::count_if(
                                         exchanges.begin(), exchanges.end(),
                                         [](const Exchange& e) { return e.connected; }));

  // 2. Every request sent.
  std::vector<std::size_t> sent(exchanges.size(), 0);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (!exchanges[i].connected && fds[i] >= 0) {
      ::close(fds[i]);
      // Marks it as gone, so that the later phases pass over it and the last loop does not close
      // the number a second time.
      fds[i] = -1;
    }
  }
  Drive(fds, POLLOUT, deadline, [&](std::size_t i, short) {
    const std::string& request = exchanges[i].request;
    // Continues after what an earlier call managed to send. MSG_NOSIGNAL turns a connection closed
    // by the server into an error return, where SIGPIPE would end the test program.
    ssize_t n = ::send(fds[i], request.data() + sent[i], request.size() - sent[i], MSG_NOSIGNAL);
    if (n > 0) sent[i] += static_cast<std::size_t>(n);
    // A full send buffer means trying again later. Another error ends the sending only; the client
    // is still read from, since an answer may have come before it.
    return n < 0 ? errno != EAGAIN : sent[i] == request.size();
  });

  // 3. Every response read until the server closes.
  std::vector<std::string> raw(exchanges.size());
  Drive(fds, POLLIN, deadline, [&](std::size_t i, short) {
    char buffer[16384];
    // Reads until the socket is empty, then goes back to poll.
    while (true) {
      ssize_t n = ::recv(fds[i], buffer, sizeof buffer, 0);
      if (n > 0) {
        raw[i].append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EAGAIN) return false;
      exchanges[i].closed = true;  // EOF or reset
      return true;
    }
  });
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i] >= 0) ::close(fds[i]);
    // Clients cut off by the deadline are parsed as well, with whatever they had received.
    exchanges[i].response = larkspire::testing::ParseResponse(std::move(raw[i]));
  }
  return connected;
}

std::string GetRequest(std::string_view target) {
  // "Connection: close" matters here: ExchangeAll takes a response as finished only when the
  // server closes.
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// Returns an empty string for a whole response, otherwise the first thing found wrong. A response
// without Content-Length counts as incomplete, and a null `body` leaves the content unchecked.
std::string Incomplete(const larkspire::testing::RawResponse& response, int code,
                       const std::string* body) {
  if (!response.parsed) return "no response (" + std::to_string(response.raw.size()) + " bytes)";
  if (response.status_code != code) return "status " + response.status_line;
  auto length = response.Header("Content-Length");
  if (!length) return "no Content-Length";
  if (*length != std::to_string(response.body.size())) {
    return "Content-Length " + *length + " but " + std::to_string(response.body.size()) + " bytes";
  }
  if (body && response.body != *body) return "another body";
  return {};
}

std::size_t RaiseDescriptorLimit(std::size_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    // Only the soft limit is raised, and no further than the hard one: wanting 10000 with a hard
    // limit of 4096 gives 4096. The result is read back from the system, so callers must compare
    // it with what they need.
    limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

void SetResetOnClose(int fd) {
  // Lingering switched on with a time of 0 makes close drop unsent data and send a reset instead
  // of the usual orderly end.
  linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

}  // namespace larkspire::reliability
