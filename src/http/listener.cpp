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
// The listener is in three rooms: the listening sockets
// (listening_sockets.h), this event loop, and the pool of connection
// threads (connection_threads.h), which the loop feeds through the ready
// queue alone and which says how the threads are bounded.
#include "http/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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

#include "http/connection_threads.h"
#include "http/errors.h"
#include "http/head_reader.h"
#include "http/lingering_close.h"
#include "http/listening_sockets.h"
#include "http/session.h"
#include "platform/mutex.h"
#include "platform/unique_fd.h"

namespace larkspire::http {

namespace {

// Pause of accepting after a failure such as running out of descriptors,
// so that the loop neither spins nor gives up.
constexpr std::chrono::milliseconds kAcceptBackoff{50};
// How often the serving connection threads are looked at while connections wait.
constexpr std::chrono::milliseconds kWatchInterval{5};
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

}  // namespace

class Listener::EventLoop {
 public:
  EventLoop(const std::vector<Binding>& bindings, int listen_queue,
            std::chrono::milliseconds idle_timeout, SessionSettings settings, AcceptGate gate,
            std::size_t thread_stack_bytes)
      : idle_timeout_(idle_timeout),
        settings_(std::move(settings)),
        gate_(std::move(gate)),
        listening_(bindings, listen_queue, idle_timeout),
        threads_(thread_stack_bytes,
                 [this](ReadyConnection& ready) { Serve(static_cast<Open&>(ready)); }) {
    try {
      epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
      wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!epoll_ || !wake_) throw SocketError::FromErrno(errno);
      for (std::size_t i = 0; i < Sockets().size(); ++i) {
        if (!Watch(EPOLL_CTL_ADD, Sockets()[i].socket.Get(), kListenEvents, i)) {
          throw SocketError::FromErrno(errno);
        }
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

  ~EventLoop() { Stop(); }

  const std::vector<std::uint16_t>& Ports() const { return listening_.Ports(); }

  std::vector<int> SocketDescriptors() const {
    std::vector<int> sockets;
    for (const ListeningSocket& listening : listening_.All())
      sockets.push_back(listening.socket.Get());
    return sockets;
  }

  void Retire() EXCLUDES(mutex_) {
    {
      platform::MutexLock lock(mutex_);
      if (retiring_ || stopping_) return;
      retiring_ = true;
    }
    listening_.DropNewConnections();
    for (const ListeningSocket& listening : Sockets()) {
      ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, listening.socket.Get(), nullptr);
    }
    TakeQueued();
    // The handshakes under way on loopback complete within this.
    std::this_thread::sleep_for(kHandshakeGrace);
    TakeQueued();
    listening_.StopListening();
    // The loop takes the connections handed over, and their limits.
    WakeLoop();
  }

  void Adopt(std::unique_ptr<Connection> connection, std::string bytes_read) EXCLUDES(mutex_) {
    const int socket = connection->Socket();
    // As an accepted connection is: blocking, with the idle limits on its
    // reads and writes (the loop reads its head without waiting all the same).
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
    SetSocketTimeout(socket, SO_RCVTIMEO, idle_timeout_);
    SetSocketTimeout(socket, SO_SNDTIMEO, idle_timeout_);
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
    rest->told = answer.tell;
    // Nothing left to write: only the lingering close, or nothing at all.
    if (!answer.bytes.empty() || answer.file) {
      rest->answer.emplace(std::move(answer.bytes), std::move(answer.file), answer.file_offset,
                           answer.file_length);
    } else if (!answer.linger) {
      return;
    }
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
  struct Open final : ReadyConnection {
    std::unique_ptr<Connection> connection;
    Clock::time_point deadline;            // closed then unless it has moved on
    std::list<Open*>::iterator queued_at;  // in the loop's list of its stage
    bool queued = false;                   // in that list
    bool watched = false;                  // in the epoll set
    bool served = false;                   // in the ready queue, or a connection thread has it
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

  const std::vector<ListeningSocket>& Sockets() const { return listening_.All(); }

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
        if (tag < Sockets().size()) {
          AcceptAll(Sockets()[tag], ready);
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
        threads_.LookAt(now - last_look);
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
    if (threads_.Busy()) earliest(last_look + kWatchInterval);
    {
      platform::MutexLock lock(mutex_);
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
  std::unique_ptr<Open> AcceptOne(const ListeningSocket& listening, bool& failed,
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

  void AcceptAll(const ListeningSocket& listening, std::vector<Open*>& ready) EXCLUDES(mutex_) {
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
    for (const ListeningSocket& listening : Sockets()) {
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
    for (std::size_t i = 0; i < Sockets().size(); ++i) {
      Watch(EPOLL_CTL_MOD, Sockets()[i].socket.Get(), on ? kListenEvents : 0, i);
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

  // Hands ready connections to the connection threads.
  void Dispatch(const std::vector<Open*>& ready) EXCLUDES(mutex_) {
    if (ready.empty()) return;
    {
      platform::MutexLock lock(mutex_);
      for (Open* open : ready) open->served = true;
    }
    threads_.Push(std::vector<ReadyConnection*>(ready.begin(), ready.end()));
  }

  // On a connection thread: serves a connection whose head is read, then
  // hands what is left to the loop, or closes it.
  void Serve(Open& open) EXCLUDES(mutex_) {
    std::unique_ptr<SessionRest> rest =
        ServeSession(*open.connection, *open.head, std::move(open.past_head), settings_);
    open.head.reset();
    platform::MutexLock lock(mutex_);
    if (rest && HandOver(&open, std::move(rest))) return;
    // Out of the open ones under the lock, so that Stop() no longer aborts
    // it; closed without the lock.
    auto closing = connections_.extract(&open);
    lock.Unlock();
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
    }
    heads_.clear();
    heads_by_start_.clear();
    writing_.clear();
    lingering_.clear();
    closing.clear();
    // Those still queued are dropped, those served end with their thread.
    threads_.Stop();
    {
      platform::MutexLock lock(mutex_);
      for (auto& entry : connections_) closing.push_back(std::move(entry.second));
      connections_.clear();
    }
    closing.clear();
    // Processes that accept on the same sockets (the PHP workers) see them
    // no longer listen, and leave.
    listening_.StopListening();
    epoll_.Reset();
    wake_.Reset();
  }

  std::chrono::milliseconds idle_timeout_;
  SessionSettings settings_;
  const AcceptGate gate_;
  const ListeningSockets listening_;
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

  // What the event loop, the connection threads and the threads that hand
  // connections over share: the fields below that name it, and
  // Open::served.
  mutable platform::Mutex mutex_;
  // Every open connection, owned here until it is closed, so that Stop()
  // can close or abort it.
  std::unordered_map<Open*, std::unique_ptr<Open>> connections_ GUARDED_BY(mutex_);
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
  Clock::time_point resume_at_ GUARDED_BY(mutex_);  // when accepting resumes
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool retiring_ GUARDED_BY(mutex_) = false;  // Retire() has stopped accepting

  // The pool the ready connections go to; last, so that it is made once
  // everything it calls back into is.
  ConnectionThreads threads_;
};

Listener::Listener(const std::vector<Binding>& bindings, int listen_queue,
                   std::chrono::milliseconds idle_timeout, SessionSettings settings,
                   AcceptGate gate, std::size_t thread_stack_bytes)
    : loop_(std::make_unique<EventLoop>(bindings, listen_queue, idle_timeout, std::move(settings),
                                        std::move(gate), thread_stack_bytes)) {}

Listener::~Listener() = default;

void Listener::Retire() { loop_->Retire(); }

void Listener::Adopt(std::unique_ptr<Connection> connection, std::string bytes_read) {
  loop_->Adopt(std::move(connection), std::move(bytes_read));
}

void Listener::AdoptAnswer(std::unique_ptr<Connection> connection, AnswerRest rest) {
  loop_->AdoptAnswer(std::move(connection), std::move(rest));
}

bool Listener::Finished() const { return loop_->Finished(); }

const std::vector<std::uint16_t>& Listener::Ports() const { return loop_->Ports(); }

std::vector<int> Listener::Sockets() const { return loop_->SocketDescriptors(); }

std::size_t Listener::ConnectionCount() const { return loop_->ConnectionCount(); }

}  // namespace larkspire::http
