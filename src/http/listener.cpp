// The active state of the HTTP server.
//
// One event-loop thread owns an epoll set and is the only one that
// accepts. It reads the heads of requests itself, from non-blocking
// sockets, through a HeadReader that keeps its state between the pieces
// that arrive, closing a connection at the idle limit (nothing arrived)
// or at the header limit (the head not whole that long after accept).
// Only a connection whose head is complete goes to the queue of ready ones,
// where a connection thread takes it: plans the request, reads its body
// (blocking, from the bytes the loop read past the head first), runs the
// handler, writes what the socket takes of the answer at once. An answer
// the client does not take at once goes back to the event loop with its
// connection: the loop writes the rest as the socket becomes writable
// (closing it when the client takes nothing for the idle limit), then
// closes, lingering while the client still sends. So a client that sends
// its head slowly, reads slowly, or sends more than was read holds no
// thread.
//
// The rule that keeps a connection from waiting for another one to finish:
// the connection threads that are running are bounded
// (kRunnableWorkersPerCpu per CPU); a thread that sleeps while it serves
// (a script waiting for the engine, a client that sends its body slowly, a
// handler that blocks) does not count. The event loop looks at the serving
// threads' CPU clocks every kWatchInterval while connections wait or a
// thread runs (not while every serving thread is already seen blocked and
// nothing waits: then new connections wake the loop), takes a thread whose
// clock stood still as blocked, and starts another for the waiting
// connections. So CPU-bound work runs on about as many threads as there
// are CPUs, blocking work gets a thread of its own within one interval,
// and the threads are bounded by the work that is ready, never by the
// clients connected. Threads with nothing to serve wait, the most recent
// first to be woken; one ends after kIdleThreadLifetime without work, and
// none waits when kMaxIdleThreads already do.
#include "http/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <list>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "http/errors.h"
#include "http/head_reader.h"
#include "http/lingering_close.h"
#include "http/session.h"
#include "http/sized_thread.h"
#include "platform/mutex.h"
#include "platform/unique_fd.h"
#include "platform/usable_cpus.h"

namespace larkspire::http {

namespace {

// Pause of accepting after a failure such as running out of descriptors,
// so that the loop neither spins nor gives up.
constexpr std::chrono::milliseconds kAcceptBackoff{50};
// How often the serving connection threads are looked at while connections wait.
constexpr std::chrono::milliseconds kWatchInterval{5};
// A connection thread whose CPU clock advanced less than this share of the wall
// clock since the last look is taken as blocked.
constexpr double kBlockedShare = 0.1;
constexpr int kMaxEvents = 256;
// The events watched on a listening socket while the loop accepts from it.
constexpr std::uint32_t kListenEvents = EPOLLIN;
// The events watched on a connection whose head is being read: its next
// bytes or its close, for as long as they are there.
constexpr std::uint32_t kHeadEvents = EPOLLIN | EPOLLRDHUP;
// The most bytes the loop reads at once of a head.
constexpr std::size_t kHeadReadBytes = 16 * 1024;
// How long a retiring listener lets the handshakes under way complete
// before it stops listening.
constexpr std::chrono::milliseconds kHandshakeGrace{2};
// The events watched on a connection whose answer the loop writes, and on
// one closing with a lingering close.
constexpr std::uint32_t kWritingEvents = EPOLLOUT;
constexpr std::uint32_t kLingeringEvents = EPOLLIN | EPOLLRDHUP;
// Connections taken from one listening socket before the loop looks at
// its other events.
constexpr std::size_t kAcceptsPerRound = 256;

// Sets one timeout of a socket (SO_RCVTIMEO or SO_SNDTIMEO); none when the
// limit is not positive.
void SetTimeout(int socket, int option, std::chrono::milliseconds limit) {
  if (limit.count() < 0) limit = std::chrono::milliseconds(0);
  timeval value{};
  value.tv_sec = static_cast<time_t>(limit.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(socket, SOL_SOCKET, option, &value, sizeof value);
}

platform::UniqueFd NewListeningSocket(int family) {
  platform::UniqueFd socket(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return socket;
  // Connections this server closed linger in TIME_WAIT on its port for a
  // minute; without this a restart on the same port (a profile switch)
  // would fail to bind. A port another socket listens on still fails.
  int on = 1;
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return socket;
}

// A listening socket bound to the binding's address (IPv4 for every
// address and for the loopback pair, whose IPv6 halves have sockets of
// their own) and port.
platform::UniqueFd BindMain(const Binding& binding) {
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(binding.port);
  const bool ipv6 = ::inet_pton(AF_INET6, binding.address.c_str(), &v6.sin6_addr) == 1;
  platform::UniqueFd socket = NewListeningSocket(ipv6 ? AF_INET6 : AF_INET);
  if (!socket) throw SocketError::FromErrno(errno);
  int on = 1;
  if (ipv6) {
    if (::setsockopt(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
        ::bind(socket.Get(), reinterpret_cast<sockaddr*>(&v6), sizeof v6) != 0) {
      throw BindError(errno, binding.address, binding.port);
    }
    return socket;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(binding.port);
  address.sin_addr.s_addr =
      htonl(binding.address == kLoopbackAddresses ? INADDR_LOOPBACK : INADDR_ANY);
  bool valid = binding.address.empty() || binding.address == kLoopbackAddresses ||
               ::inet_pton(AF_INET, binding.address.c_str(), &address.sin_addr) == 1;
  if (!valid || ::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw BindError(valid ? errno : EADDRNOTAVAIL, binding.address, binding.port);
  }
  return socket;
}

// A listening socket on `address` (every IPv6 address, or ::1) and the
// port, IPv6 only (IPv4 has its own socket); none when the machine has no
// IPv6, so that the server then listens on IPv4 alone. For every address,
// also none when the port cannot be taken there; ::1 taken by another
// program fails (a browser asking for "localhost" may try it first).
platform::UniqueFd BindIpv6(const in6_addr& address, std::uint16_t port) {
  platform::UniqueFd socket = NewListeningSocket(AF_INET6);
  if (!socket) return socket;
  int on = 1;
  sockaddr_in6 bound{};
  bound.sin6_family = AF_INET6;
  bound.sin6_port = htons(port);
  bound.sin6_addr = address;
  if (::setsockopt(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
      ::bind(socket.Get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
    const bool loopback = IN6_IS_ADDR_LOOPBACK(&address);
    if (loopback && errno != EADDRNOTAVAIL && errno != EAFNOSUPPORT) {
      throw BindError(errno, "::1", port);
    }
    return {};
  }
  return socket;
}

std::uint16_t BoundPort(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw SocketError::FromErrno(errno);
  }
  return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}

// The peer's address as text (IPv6 without brackets) and its port.
std::pair<std::string, std::uint16_t> PeerOf(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return {text, ntohs(v6.sin6_port)};
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
  ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  return {text, ntohs(v4.sin_port)};
}

std::int64_t CpuClockNs(clockid_t clock) {
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) return -1;
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

class Listener::State {
 public:
  State(const std::vector<Binding>& bindings, int listen_queue,
        std::chrono::milliseconds idle_timeout, SessionSettings settings, AcceptGate gate,
        std::size_t thread_stack_bytes)
      : idle_timeout_(idle_timeout),
        settings_(std::move(settings)),
        gate_(std::move(gate)),
        thread_stack_bytes_(thread_stack_bytes),
        runnable_limit_(kRunnableWorkersPerCpu * platform::UsableCpus()) {
    try {
      for (std::size_t i = 0; i < bindings.size(); ++i) {
        listening_.push_back({BindMain(bindings[i]), 0});
        listening_.back().port = BoundPort(listening_.back().socket.Get());
        ports_.push_back(listening_.back().port);
      }
      // The IPv6 halves, on the ports their IPv4 halves took.
      for (std::size_t i = 0; i < bindings.size(); ++i) {
        const std::string& address = bindings[i].address;
        if (!address.empty() && address != kLoopbackAddresses) continue;
        platform::UniqueFd v6 =
            BindIpv6(address.empty() ? in6addr_any : in6addr_loopback, ports_[i]);
        if (v6) listening_.push_back({std::move(v6), ports_[i]});
      }
      epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
      wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!epoll_ || !wake_) throw SocketError::FromErrno(errno);
      for (std::size_t i = 0; i < listening_.size(); ++i) {
        int socket = listening_[i].socket.Get();
        // Inherited by every accepted connection: the idle limits of
        // reading and writing.
        SetTimeout(socket, SO_RCVTIMEO, idle_timeout);
        SetTimeout(socket, SO_SNDTIMEO, idle_timeout);
        if (::listen(socket, listen_queue) != 0) throw SocketError::FromErrno(errno);
        if (!Watch(EPOLL_CTL_ADD, socket, kListenEvents, i)) throw SocketError::FromErrno(errno);
      }
      if (!Watch(EPOLL_CTL_ADD, wake_.Get(), EPOLLIN, kWakeTag))
        throw SocketError::FromErrno(errno);
      if (gate_.open && gate_.wake_fd >= 0 &&
          !Watch(EPOLL_CTL_ADD, gate_.wake_fd, EPOLLIN, kGateTag)) {
        throw SocketError::FromErrno(errno);
      }
      loop_ = std::thread([this] { RunLoop(); });
    } catch (const std::system_error& error) {
      Stop();
      throw SocketError::FromErrno(error.code().value());
    } catch (...) {
      Stop();
      throw;
    }
  }

  ~State() { Stop(); }

  const std::vector<std::uint16_t>& Ports() const { return ports_; }

  void Retire() EXCLUDES(mutex_) {
    {
      platform::MutexLock lock(mutex_);
      if (retiring_ || stopping_) return;
      retiring_ = true;
    }
    // New connections are not let in from now on: a SYN is dropped (the
    // client sends it again a second later, to whatever listens then),
    // while handshakes already under way complete.
    sock_filter drop_syn[] = {
        {BPF_LD | BPF_B | BPF_ABS, 0, 0, 13},     // the TCP header's flags
        {BPF_ALU | BPF_AND | BPF_K, 0, 0, 0x12},  // SYN and ACK
        {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0x02},  // SYN alone?
        {BPF_RET | BPF_K, 0, 0, 0},               // dropped
        {BPF_RET | BPF_K, 0, 0, 0xFFFFFFFF},      // kept
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(drop_syn)), drop_syn};
    for (const Listening& listening : listening_) {
      ::setsockopt(listening.socket.Get(), SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter);
      ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, listening.socket.Get(), nullptr);
    }
    TakeQueued();
    // The handshakes under way on loopback complete within this.
    std::this_thread::sleep_for(kHandshakeGrace);
    TakeQueued();
    for (const Listening& listening : listening_) {
      // No longer listening: a new SYN is refused, and the port is free.
      // The descriptor stays open until the listener goes.
      ::shutdown(listening.socket.Get(), SHUT_RD);
    }
    // The loop takes the connections handed over, and their limits.
    WakeLoop();
  }

  void Adopt(std::unique_ptr<Connection> connection, std::string bytes_read) EXCLUDES(mutex_) {
    const int socket = connection->Socket();
    // As an accepted connection is: blocking, with the idle limits on its
    // reads and writes (the loop reads its head without waiting all the same).
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
    SetTimeout(socket, SO_RCVTIMEO, idle_timeout_);
    SetTimeout(socket, SO_SNDTIMEO, idle_timeout_);
    auto open = std::make_unique<Open>();
    open->connection = std::move(connection);
    open->head = std::make_unique<HeadReader>(settings_.max_body_bytes);
    const std::size_t taken = open->head->Feed(bytes_read);
    if (open->head->Done()) open->past_head = bytes_read.substr(taken);
    platform::MutexLock lock(mutex_);
    if (stopping_) return;  // closed as it goes (after the unlock: declared first)
    Open* handle = open.get();
    connections_.emplace(handle, std::move(open));
    handed_over_.push_back(handle);
    loop_wakes_at_ = Clock::time_point::min();
    WakeLoop();
  }

  void AdoptAnswer(std::unique_ptr<Connection> connection, AnswerRest answer) EXCLUDES(mutex_) {
    auto rest = std::make_unique<SessionRest>();
    rest->request = std::move(answer.request);
    rest->response.SetStatus(answer.status);
    rest->input_left_over = answer.linger;
    rest->answer.emplace(std::move(answer.bytes), std::move(answer.file), answer.file_offset,
                         answer.file_length);
    auto open = std::make_unique<Open>();
    open->connection = std::move(connection);
    Open* handle = open.get();
    platform::MutexLock lock(mutex_);
    if (stopping_) return;
    connections_.emplace(handle, std::move(open));
    handle->served = true;  // as by a connection thread, until handed over
    if (!HandOver(handle, std::move(rest))) {
      auto closing = connections_.extract(handle);
      platform::MutexUnlock unlocked(mutex_);
      closing = {};
    }
  }

  bool Finished() const EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    return retiring_ && connections_.empty();
  }

  std::size_t ConnectionCount() const EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    return connections_.size();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint64_t kWakeTag = ~std::uint64_t{0};
  static constexpr std::uint64_t kGateTag = ~std::uint64_t{1};

  struct Listening {
    platform::UniqueFd socket;
    std::uint16_t port;
  };

  // What the event loop does with a connection it holds.
  enum class Stage {
    kHead,       // its head is read as it arrives
    kWriting,    // its answer is written as the socket takes it
    kLingering,  // drops what the client still sends, then closes
  };

  // An open connection, from accept() until it is closed. `served` is
  // guarded by the listener's mutex_ (which a nested record cannot name to
  // the analysis); the connection is set before the entry is shared. The
  // other fields belong to whoever holds the entry: a connection thread
  // while it is served, else the event loop (a thread sets them before it
  // hands the entry over).
  struct Open {
    std::unique_ptr<Connection> connection;
    Clock::time_point deadline;            // closed then unless it has moved on
    std::list<Open*>::iterator queued_at;  // in the loop's list of its stage
    bool queued = false;                   // in that list
    bool watched = false;                  // in the epoll set
    bool served = false;                   // a connection thread has it
    Stage stage = Stage::kHead;
    // Of a head being read: the reader, the bytes read past its end, and
    // the header limit (in heads_by_start_).
    std::unique_ptr<HeadReader> head;
    std::string past_head;
    Clock::time_point head_deadline = Clock::time_point::max();
    std::list<Open*>::iterator started_at;
    std::unique_ptr<SessionRest> rest;  // what is left once its thread let go
    std::size_t discarded = 0;          // bytes dropped while lingering
    bool draining = false;              // its answer is out, not yet sent by the system
  };

  // A connection thread. Its fields but `wake` are guarded by the
  // listener's mutex_, as for Open::served.
  struct ConnectionThread {
    SizedThread thread;
    platform::ConditionVariable wake;
    bool parked = false;  // in parked_, waiting for a connection
    bool serving = false;
    bool blocked = false;  // seen sleeping while serving
    clockid_t clock{};
    bool has_clock = false;
  };

  // ------------------------------------------------------------ event loop

  // Adds `fd` to the epoll set (`operation` EPOLL_CTL_ADD) or changes what
  // is watched on it (EPOLL_CTL_MOD): `events`, reported with `tag`. False
  // when the system refuses, with errno saying why.
  bool Watch(int operation, int fd, std::uint32_t events, std::uint64_t tag) const {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    return ::epoll_ctl(epoll_.Get(), operation, fd, &event) == 0;
  }

  // Watches `events` on a connection the loop holds, tagged with itself.
  bool WatchOpen(Open* open, std::uint32_t events) const {
    const auto tag = reinterpret_cast<std::uint64_t>(open);
    const int socket = open->connection->Socket();
    if (Watch(open->watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, events, tag)) {
      open->watched = true;
      return true;
    }
    return false;
  }

  void Unwatch(Open* open) const {
    if (!open->watched) return;
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, open->connection->Socket(), nullptr);
    open->watched = false;
  }

  // The loop's list of the connections in `stage`, each closed at its
  // deadline; the deadlines of one list come in the order of the list.
  std::list<Open*>& Queue(Stage stage) {
    switch (stage) {
      case Stage::kHead: return heads_;
      case Stage::kWriting: return writing_;
      case Stage::kLingering: break;
    }
    return lingering_;
  }

  void Enqueue(Open* open) {
    auto& queue = Queue(open->stage);
    open->queued_at = queue.insert(queue.end(), open);
    open->queued = true;
    if (open->stage != Stage::kHead || open->head_deadline == Clock::time_point::max()) return;
    // In the order of the header limits: an adopted connection may have
    // been accepted before the last ones.
    auto at = heads_by_start_.end();
    while (at != heads_by_start_.begin() && (*std::prev(at))->head_deadline > open->head_deadline)
      --at;
    open->started_at = heads_by_start_.insert(at, open);
  }

  void Dequeue(Open* open) {
    if (!open->queued) return;
    Queue(open->stage).erase(open->queued_at);
    if (open->stage == Stage::kHead && open->head_deadline != Clock::time_point::max()) {
      heads_by_start_.erase(open->started_at);
    }
    open->queued = false;
  }

  void RunLoop() EXCLUDES(mutex_) {
    epoll_event events[kMaxEvents];
    std::vector<Open*> ready;
    auto last_look = Clock::now();
    while (true) {
      int count = ::epoll_wait(epoll_.Get(), events, kMaxEvents, LoopTimeout(last_look));
      if (count < 0 && errno != EINTR) count = 0;
      TakeHandedOver(ready);
      for (int i = 0; i < count; ++i) {
        std::uint64_t tag = events[i].data.u64;
        if (tag == kWakeTag) {
          // Told to stop, or to look at connections handed over.
          std::uint64_t wakes = 0;
          [[maybe_unused]] ssize_t got = ::read(wake_.Get(), &wakes, sizeof wakes);
          platform::MutexLock lock(mutex_);
          if (stopping_) return;
          continue;
        }
        if (tag == kGateTag) {
          // The gate may have opened: the listen queues are looked at again.
          std::uint64_t wakes = 0;
          [[maybe_unused]] ssize_t got = ::read(gate_.wake_fd, &wakes, sizeof wakes);
          platform::MutexLock lock(mutex_);
          gated_ = false;
          UpdateListening();
          continue;
        }
        if (tag < listening_.size()) {
          AcceptAll(listening_[tag], ready);
          continue;
        }
        Open* open = reinterpret_cast<Open*>(tag);
        if (open->stage == Stage::kHead) {
          ReadHead(open, ready);
        } else {
          Finish(open);
        }
      }
      auto now = Clock::now();
      CloseExpired(now);
      ResumeAccepting(now);
      Dispatch(ready);
      ready.clear();
      if (now - last_look >= kWatchInterval) {
        LookAtThreads(now - last_look);
        last_look = now;
      }
    }
  }

  // Milliseconds epoll_wait may sleep: until the first deadline of a
  // connection the loop holds, the end of a pause of accepting, or the next
  // look at the connection threads while any runs or a connection waits
  // for one; -1 for no limit.
  int LoopTimeout(Clock::time_point last_look) EXCLUDES(mutex_) {
    auto now = Clock::now();
    std::optional<Clock::time_point> until;
    auto earliest = [&](Clock::time_point t) {
      if (!until || t < *until) until = t;
    };
    for (const auto* queue : {&heads_, &writing_, &lingering_}) {
      if (!queue->empty()) earliest(queue->front()->deadline);
    }
    if (!heads_by_start_.empty()) earliest(heads_by_start_.front()->head_deadline);
    {
      platform::MutexLock lock(mutex_);
      if (!ready_.empty() || Running() > 0) earliest(last_look + kWatchInterval);
      if (paused_ || (gated_ && gate_.wake_fd < 0)) earliest(resume_at_);
      if (!handed_over_.empty()) earliest(now);  // their deadlines are not in the lists yet
      // A hand-over with an earlier deadline wakes the loop.
      loop_wakes_at_ = until.value_or(Clock::time_point::max());
    }
    if (!until) return -1;
    if (*until <= now) return 0;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
    return static_cast<int>(std::min<long long>(left, 1'000'000));
  }

  // One connection from the listen queue of `listening`, or null: none
  // waits (false in `failed`), the accept gate is closed (`gated` set:
  // the loop then stops watching the queues), or accepting failed for want
  // of descriptors or memory (true in `failed`). Retire's taking of the
  // queues passes the gate by (`through_gate` false): the queue is dropped
  // once the socket stops listening.
  std::unique_ptr<Open> AcceptOne(const Listening& listening, bool& failed,
                                  bool through_gate = true) EXCLUDES(mutex_) {
    failed = false;
    while (true) {
      if (through_gate && gate_.open && !gate_.open()) {
        platform::MutexLock lock(mutex_);
        gated_ = true;
        resume_at_ = Clock::now() + kAcceptBackoff;  // looked at again then without a wake_fd
        UpdateListening();
        return nullptr;
      }
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      platform::UniqueFd socket(::accept4(
          listening.socket.Get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
      if (!socket) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // EINVAL: the socket no longer listens (retired).
        failed = errno != EAGAIN && errno != EWOULDBLOCK && errno != EINVAL;
        return nullptr;
      }
      try {
        auto open = std::make_unique<Open>();
        auto [address, port] = PeerOf(peer);
        open->connection = std::make_unique<Connection>(std::move(socket), std::move(address), port,
                                                        listening.port);
        return open;
      } catch (...) {
        // No memory for it: the socket is closed as it goes.
      }
    }
  }

  void AcceptAll(const Listening& listening, std::vector<Open*>& ready) EXCLUDES(mutex_) {
    std::vector<std::unique_ptr<Open>> accepted;
    bool failed = false;
    while (accepted.size() < kAcceptsPerRound) {
      auto open = AcceptOne(listening, failed);
      if (!open) break;
      accepted.push_back(std::move(open));
    }
    if (failed) {
      // Out of descriptors or memory: the pending connections wait in the
      // queue meanwhile.
      platform::MutexLock lock(mutex_);
      paused_ = true;
      resume_at_ = Clock::now() + kAcceptBackoff;
      UpdateListening();
    }
    if (accepted.empty()) return;
    std::vector<Open*> handles;
    handles.reserve(accepted.size());
    {
      platform::MutexLock lock(mutex_);
      for (auto& open : accepted) {
        handles.push_back(open.get());
        connections_.emplace(open.get(), std::move(open));
      }
    }
    for (Open* open : handles) AdmitHead(open, ready);
  }

  // Takes every connection the listen queues hold (Retire), for the loop
  // to read their heads.
  void TakeQueued() EXCLUDES(mutex_) {
    for (const Listening& listening : listening_) {
      bool failed = false;
      while (auto open = AcceptOne(listening, failed, false)) {
        platform::MutexLock lock(mutex_);
        handed_over_.push_back(open.get());
        connections_.emplace(open.get(), std::move(open));
      }
    }
  }

  // A connection new to the loop (accepted, or handed over by Retire or
  // Adopt) begins the head stage: what has arrived is read at once, and
  // the rest as it arrives.
  void AdmitHead(Open* open, std::vector<Open*>& ready) EXCLUDES(mutex_) {
    open->stage = Stage::kHead;
    if (!open->head) open->head = std::make_unique<HeadReader>(settings_.max_body_bytes);
    open->deadline = Clock::now() + idle_timeout_;
    if (settings_.header_timeout.count() > 0) {
      open->head_deadline = open->connection->OpenedAt() + settings_.header_timeout;
    }
    if (!open->head->Done() && !ReadArrived(open)) {
      Close(open);
      return;
    }
    if (open->head->Done()) {
      HeadDone(open, ready);
      return;
    }
    Enqueue(open);
    if (!WatchOpen(open, kHeadEvents)) Close(open);
  }

  // Reads what has arrived of a head into its reader, without waiting;
  // false when the connection has failed. Bytes past the head's end are
  // kept for the body.
  bool ReadArrived(Open* open) {
    char buffer[kHeadReadBytes];
    HeadReader& head = *open->head;
    bool arrived = false;
    while (!head.Done()) {
      ssize_t got = ::recv(open->connection->Socket(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        break;
      }
      if (got == 0) {
        head.EndOfInput();
        break;
      }
      arrived = true;
      const std::string_view bytes(buffer, static_cast<std::size_t>(got));
      const std::size_t taken = head.Feed(bytes);
      if (head.Done()) open->past_head.assign(bytes.substr(taken));
      if (static_cast<std::size_t>(got) < sizeof buffer) break;  // nothing more yet
    }
    // The idle limit counts from the last byte that came.
    if (arrived && open->queued && !head.Done()) Requeue(open, Clock::now() + idle_timeout_);
    return true;
  }

  // The socket of a connection whose head is being read is readable.
  void ReadHead(Open* open, std::vector<Open*>& ready) EXCLUDES(mutex_) {
    if (!ReadArrived(open)) {
      Close(open);
    } else if (open->head->Done()) {
      HeadDone(open, ready);
    }
  }

  // A head read whole (or found wrong) goes to the connection threads,
  // which answer it; one that is to be closed without an answer ends here
  // with a lingering close.
  void HeadDone(Open* open, std::vector<Open*>& ready) EXCLUDES(mutex_) {
    Dequeue(open);
    if (open->head->Status() != ReadStatus::kRejected) {
      // The connection thread reads the body blocking.
      Unwatch(open);
      ready.push_back(open);
      return;
    }
    open->head.reset();
    open->past_head.clear();
    BeginLingeringClose(*open->connection);
    open->stage = Stage::kLingering;
    open->deadline = Clock::now() + kLingerTime;
    Enqueue(open);
    if (!WatchOpen(open, kLingeringEvents)) Close(open);
  }

  // Wakes the event loop: to take what was handed over, or to end.
  void WakeLoop() const {
    std::uint64_t one = 1;
    ssize_t written = ::write(wake_.Get(), &one, sizeof one);
    (void)written;
  }

  // After a hand-over: wakes the loop when it sleeps past `deadline`, the
  // earliest of what was handed over (its deadlines count from then on).
  void WakeLoopBefore(Clock::time_point deadline) REQUIRES(mutex_) {
    if (deadline >= loop_wakes_at_) return;
    loop_wakes_at_ = Clock::time_point::min();  // awake until it sleeps again
    WakeLoop();
  }

  // Watches the listen queues, or stops watching them, as accepting is
  // paused (after a failure), the gate closed or the listener retiring.
  void UpdateListening() REQUIRES(mutex_) {
    const bool on = !paused_ && !gated_ && !retiring_;
    if (retiring_ || on == listening_watched_) return;
    for (std::size_t i = 0; i < listening_.size(); ++i) {
      Watch(EPOLL_CTL_MOD, listening_[i].socket.Get(), on ? kListenEvents : 0, i);
    }
    listening_watched_ = on;
  }

  // Accepting resumes once its pause has passed, and a closed gate without
  // a descriptor to wake the loop is asked again.
  void ResumeAccepting(Clock::time_point now) EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    if (now < resume_at_) return;
    if (!paused_ && !(gated_ && gate_.wake_fd < 0)) return;
    paused_ = false;
    if (gate_.wake_fd < 0) gated_ = false;
    UpdateListening();
  }

  // Connections handed over (by Retire and Adopt, to read their heads;
  // answers to finish, by connection threads): now the loop's.
  void TakeHandedOver(std::vector<Open*>& ready) EXCLUDES(mutex_) {
    std::vector<Open*> taken;
    {
      platform::MutexLock lock(mutex_);
      loop_wakes_at_ = Clock::time_point::min();  // awake: sees every hand-over
      taken.swap(handed_over_);
    }
    for (Open* open : taken) {
      if (open->stage == Stage::kHead) {
        AdmitHead(open, ready);
      } else {
        Enqueue(open);
      }
    }
  }

  // Closes the connections whose deadline has passed.
  void CloseExpired(Clock::time_point now) EXCLUDES(mutex_) {
    for (auto* queue : {&heads_, &writing_, &lingering_}) {
      while (!queue->empty() && queue->front()->deadline <= now) Close(queue->front());
    }
    while (!heads_by_start_.empty() && heads_by_start_.front()->head_deadline <= now) {
      Close(heads_by_start_.front());
    }
  }

  // Goes on with a connection the loop finishes, whose socket is ready:
  // writes what it takes of the answer, then closes, lingering when the
  // client sent more than was read.
  void Finish(Open* open) EXCLUDES(mutex_) {
    Connection& connection = *open->connection;
    bool done = false;
    try {
      if (open->stage == Stage::kWriting) {
        PendingAnswer& answer = *open->rest->answer;
        const std::uint64_t before = answer.Sent();
        if (!answer.WriteAvailable(connection)) {
          // The idle limit counts from the last byte the client took.
          if (answer.Sent() != before) Requeue(open, Clock::now() + idle_timeout_);
          return;
        }
        // Closed only once the system has sent what it holds: the bytes of a
        // closed connection may be reset away when sockets run short of
        // memory (thousands of large answers at once).
        if (!open->draining && connection.HasUnsentOutput()) {
          connection.DrainBeforeWritable();
          open->draining = true;
          return;
        }
        if (!AnswerWritten(connection, *open->rest, settings_)) {
          done = true;
        } else {
          open->rest.reset();
          BeginLingeringClose(connection);
          Dequeue(open);
          open->stage = Stage::kLingering;
          open->deadline = Clock::now() + kLingerTime;
          Enqueue(open);
          done = !WatchOpen(open, kLingeringEvents);
        }
      } else {
        done = DiscardArrived(connection, open->discarded);
      }
    } catch (...) {
      done = true;  // the connection failed, or the file went: it ends here
    }
    if (done) Close(open);
  }

  // Moves a connection to the end of its stage's list with a new deadline.
  void Requeue(Open* open, Clock::time_point deadline) {
    auto& queue = Queue(open->stage);
    queue.splice(queue.end(), queue, open->queued_at);
    open->deadline = deadline;
  }

  // Closes a connection the loop holds. Out of the epoll set first: a
  // descriptor another process shares would keep it there.
  void Close(Open* open) EXCLUDES(mutex_) {
    Dequeue(open);
    Unwatch(open);
    std::unique_ptr<Open> closing;
    {
      platform::MutexLock lock(mutex_);
      auto node = connections_.extract(open);
      if (!node.empty()) closing = std::move(node.mapped());
    }
  }

  // ---------------------------------------------------- connection threads

  // Hands ready connections to parked threads, starting threads while
  // fewer than the bound are running.
  void Dispatch(const std::vector<Open*>& ready) EXCLUDES(mutex_) {
    if (ready.empty()) return;
    platform::MutexLock lock(mutex_);
    for (Open* open : ready) ready_.push_back(open);
    std::size_t uncovered = ready.size();
    while (uncovered > 0 && !parked_.empty()) {
      ConnectionThread* thread = parked_.back();
      parked_.pop_back();
      thread->parked = false;
      thread->wake.NotifyOne();
      --uncovered;
    }
    while (uncovered > 0 && Running() < runnable_limit_ && StartThread()) --uncovered;
  }

  // Threads neither parked nor seen blocked.
  std::size_t Running() const REQUIRES(mutex_) {
    return threads_.size() - parked_.size() - blocked_;
  }

  // Reads the serving threads' CPU clocks; a thread whose clock stood
  // still since the last look is blocked. While connections wait and
  // fewer than the bound run, starts threads for them.
  void LookAtThreads(Clock::duration elapsed) EXCLUDES(mutex_) {
    std::vector<std::pair<ConnectionThread*, clockid_t>> serving;
    {
      platform::MutexLock lock(mutex_);
      for (auto& [handle, thread] : threads_) {
        if (thread->serving && thread->has_clock) serving.emplace_back(handle, thread->clock);
      }
    }
    std::unordered_map<ConnectionThread*, std::int64_t> now_cpu;
    for (auto& [thread, clock] : serving) now_cpu[thread] = CpuClockNs(clock);
    const auto threshold = static_cast<std::int64_t>(
        kBlockedShare * static_cast<double>(std::chrono::nanoseconds(elapsed).count()));
    platform::MutexLock lock(mutex_);
    for (auto& [thread, cpu] : now_cpu) {
      if (!threads_.contains(thread) || !thread->serving) continue;
      auto previous = last_cpu_.find(thread);
      bool still = previous != last_cpu_.end() && cpu >= 0 && cpu - previous->second < threshold;
      if (still != thread->blocked) {
        thread->blocked = still;
        if (still) {
          ++blocked_;
        } else {
          --blocked_;
        }
      }
    }
    last_cpu_ = std::move(now_cpu);
    // Threads neither parked nor serving are about to take a connection.
    const std::size_t taking = threads_.size() - parked_.size() - serving_count_;
    std::size_t waiting = ready_.size() > taking ? ready_.size() - taking : 0;
    while (waiting > 0 && parked_.empty() && Running() < runnable_limit_ && StartThread())
      --waiting;
  }

  // A new connection thread; false when none can be started. Called with
  // the lock held, so that the thread cannot finish before its entry holds
  // it.
  bool StartThread() REQUIRES(mutex_) {
    if (stopping_) return false;
    auto thread = std::make_unique<ConnectionThread>();
    ConnectionThread* started = thread.get();
    try {
      threads_.emplace(started, std::move(thread));
      started->thread =
          SizedThread(thread_stack_bytes_, [this, started] { RunThread(*started); });
      return true;
    } catch (...) {
      threads_.erase(started);
      return false;
    }
  }

  void RunThread(ConnectionThread& thread) EXCLUDES(mutex_) {
    clockid_t clock{};
    bool has_clock = ::pthread_getcpuclockid(::pthread_self(), &clock) == 0;
    platform::MutexLock lock(mutex_);
    thread.clock = clock;
    thread.has_clock = has_clock;
    while (!stopping_) {
      if (!ready_.empty()) {
        Open* open = ready_.front();
        ready_.pop_front();
        Serve(thread, open);
        continue;
      }
      if (parked_.size() >= kMaxIdleThreads) break;
      parked_.push_back(&thread);
      thread.parked = true;
      bool idle_too_long = false;
      while (thread.parked && !stopping_) {
        if (thread.wake.WaitFor(mutex_, kIdleThreadLifetime) == std::cv_status::timeout &&
            thread.parked) {
          idle_too_long = true;
          break;
        }
      }
      if (idle_too_long) break;
    }
    if (thread.parked) {
      parked_.erase(std::find(parked_.begin(), parked_.end(), &thread));
      thread.parked = false;
    }
    std::vector<SizedThread> ended = End(thread);
    // Nothing of the listener is touched after the unlock: Stop() may be
    // done by then.
    lock.Unlock();
    for (auto& finished : ended) finished.Join();
  }

  // Serves one connection whose head is read and closes it, without the
  // lock meanwhile.
  void Serve(ConnectionThread& thread, Open* open) REQUIRES(mutex_) {
    open->served = true;
    thread.serving = true;
    ++serving_count_;
    std::unique_ptr<SessionRest> rest;
    {
      platform::MutexUnlock unlocked(mutex_);
      rest = ServeSession(*open->connection, *open->head, std::move(open->past_head), settings_);
      open->head.reset();
    }
    thread.serving = false;
    --serving_count_;
    if (thread.blocked) {
      thread.blocked = false;
      --blocked_;
    }
    if (rest && HandOver(open, std::move(rest))) return;
    // Out of the open ones under the lock, so that Stop() no longer aborts
    // it; closed without the lock.
    auto closing = connections_.extract(open);
    platform::MutexUnlock unlocked(mutex_);
    closing = {};
  }

  // Gives a connection whose rest would only wait for the client to the
  // event loop; false when it is to be closed now instead (the listener
  // stops, or the loop cannot watch it).
  bool HandOver(Open* open, std::unique_ptr<SessionRest> rest) REQUIRES(mutex_) {
    if (stopping_) return false;
    const bool writing = rest->answer.has_value();
    open->stage = writing ? Stage::kWriting : Stage::kLingering;
    open->deadline = Clock::now() + (writing ? idle_timeout_ : kLingerTime);
    if (!writing) BeginLingeringClose(*open->connection);
    open->rest = std::move(rest);
    // Watched while the lock is held, so that the loop cannot see its
    // event before it has taken the entry.
    if (!WatchOpen(open, writing ? kWritingEvents : kLingeringEvents)) return false;
    open->served = false;
    handed_over_.push_back(open);
    WakeLoopBefore(open->deadline);
    return true;
  }

  // A thread cannot join itself, so an ending one leaves itself to be
  // joined by the next one that ends (or by Stop()), and joins those that
  // ended before it: returned here, to be joined without the lock.
  std::vector<SizedThread> End(ConnectionThread& thread) REQUIRES(mutex_) {
    std::vector<SizedThread> ended;
    ended.swap(finished_);
    finished_.push_back(std::move(thread.thread));
    threads_.erase(&thread);
    if (threads_.empty()) all_ended_.NotifyAll();
    return ended;
  }

  // Stops accepting, closes every connection not being served, aborts the
  // others and waits until every connection thread has ended.
  void Stop() EXCLUDES(mutex_) {
    {
      platform::MutexLock lock(mutex_);
      stopping_ = true;
    }
    if (loop_.joinable()) {
      WakeLoop();
      loop_.join();
    }
    std::vector<std::unique_ptr<Open>> closing;
    {
      platform::MutexLock lock(mutex_);
      for (ConnectionThread* thread : parked_) {
        thread->parked = false;
        thread->wake.NotifyOne();
      }
      parked_.clear();
      ready_.clear();
      handed_over_.clear();
      for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->first->served) {
          it->first->connection->Abort();
          ++it;
        } else {
          closing.push_back(std::move(it->second));
          it = connections_.erase(it);
        }
      }
      heads_.clear();
      heads_by_start_.clear();
      writing_.clear();
      lingering_.clear();
      while (!threads_.empty()) all_ended_.Wait(mutex_);
    }
    closing.clear();
    std::vector<SizedThread> ended;
    {
      platform::MutexLock lock(mutex_);
      ended.swap(finished_);
    }
    for (auto& thread : ended) thread.Join();
    listening_.clear();
    epoll_.Reset();
    wake_.Reset();
  }

  std::chrono::milliseconds idle_timeout_;
  SessionSettings settings_;
  const AcceptGate gate_;
  const std::size_t thread_stack_bytes_;
  const std::size_t runnable_limit_;
  std::vector<Listening> listening_;  // IPv4 ones first, one per binding
  std::vector<std::uint16_t> ports_;  // per binding
  platform::UniqueFd epoll_;
  platform::UniqueFd wake_;
  std::thread loop_;
  // Event loop only: connections whose heads are read, the one that sent
  // last at the end, and the same in the order of their header limits;
  // those whose answers it writes, the one the client took from last at the
  // end; those closing with a lingering close.
  std::list<Open*> heads_;
  std::list<Open*> heads_by_start_;
  std::list<Open*> writing_;
  std::list<Open*> lingering_;
  std::unordered_map<ConnectionThread*, std::int64_t> last_cpu_;

  // What the event loop and the connection threads share: the fields below
  // that name it, the fields of every ConnectionThread and Open::served.
  mutable platform::Mutex mutex_;
  platform::ConditionVariable all_ended_;  // told when the last thread ends
  // Every open connection, owned here until it is closed, so that Stop()
  // can close or abort it.
  std::unordered_map<Open*, std::unique_ptr<Open>> connections_ GUARDED_BY(mutex_);
  std::deque<Open*> ready_ GUARDED_BY(mutex_);  // heads read, waiting for a thread
  // Every connection thread that has not ended.
  std::unordered_map<ConnectionThread*, std::unique_ptr<ConnectionThread>> threads_
      GUARDED_BY(mutex_);
  // Threads waiting for a connection, the last parked on top.
  std::vector<ConnectionThread*> parked_ GUARDED_BY(mutex_);
  std::size_t blocked_ GUARDED_BY(mutex_) = 0;        // threads seen blocked
  std::size_t serving_count_ GUARDED_BY(mutex_) = 0;  // threads serving
  // Connections handed to the loop (taken by Retire, adopted, or handed
  // back with their rest), not yet in the loop's lists.
  std::vector<Open*> handed_over_ GUARDED_BY(mutex_);
  // When the loop wakes next: min while it is awake (it sees every
  // hand-over), max when it sleeps without a deadline.
  Clock::time_point loop_wakes_at_ GUARDED_BY(mutex_) = Clock::time_point::min();
  bool listening_watched_ GUARDED_BY(mutex_) = true;  // the loop watches the listen queues
  bool paused_ GUARDED_BY(mutex_) = false;            // accepting paused after a failure
  // The accept gate was found closed; cleared when its descriptor wakes the
  // loop (or, without one, at resume_at_).
  bool gated_ GUARDED_BY(mutex_) = false;
  Clock::time_point resume_at_ GUARDED_BY(mutex_);        // when accepting resumes
  std::vector<SizedThread> finished_ GUARDED_BY(mutex_);  // ended, not yet joined
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool retiring_ GUARDED_BY(mutex_) = false;  // Retire() has stopped accepting
};

Listener::Listener(const std::vector<Binding>& bindings, int listen_queue,
                   std::chrono::milliseconds idle_timeout, SessionSettings settings,
                   AcceptGate gate, std::size_t thread_stack_bytes)
    : state_(std::make_unique<State>(bindings, listen_queue, idle_timeout, std::move(settings),
                                     std::move(gate), thread_stack_bytes)) {}

Listener::~Listener() = default;

void Listener::Retire() { state_->Retire(); }

void Listener::Adopt(std::unique_ptr<Connection> connection, std::string bytes_read) {
  state_->Adopt(std::move(connection), std::move(bytes_read));
}

void Listener::AdoptAnswer(std::unique_ptr<Connection> connection, AnswerRest rest) {
  state_->AdoptAnswer(std::move(connection), std::move(rest));
}

bool Listener::Finished() const { return state_->Finished(); }

const std::vector<std::uint16_t>& Listener::Ports() const { return state_->Ports(); }

std::size_t Listener::ConnectionCount() const { return state_->ConnectionCount(); }

}  // namespace larkspire::http
