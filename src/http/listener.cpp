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

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "http/errors.h"
#include "http/listener_event_loop.h"
#include "http/socket_address.h"
#include "platform/event_fd.h"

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
// How long a retiring listener lets the handshakes under way complete
// before it stops listening.
constexpr std::chrono::milliseconds kHandshakeGrace{2};
// Connections taken from one listening socket before the loop looks at
// its other events.
constexpr std::size_t kAcceptsPerRound = 256;

}  // namespace

Listener::EventLoop::EventLoop(const std::vector<Binding>& bindings, int listen_queue,
                               std::chrono::milliseconds idle_timeout, SessionSettings settings,
                               AcceptGate gate, std::size_t thread_stack_bytes)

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
    if (!Watch(EPOLL_CTL_ADD, wake_.Get(), EPOLLIN, kWakeTag)) throw SocketError::FromErrno(errno);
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

std::vector<int> Listener::EventLoop::SocketDescriptors() const {
  std::vector<int> sockets;
  for (const ListeningSocket& listening : listening_.All())
    sockets.push_back(listening.socket.Get());
  return sockets;
}

void Listener::EventLoop::Retire() {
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

void Listener::EventLoop::StopAccepting() {
  {
    platform::MutexLock lock(mutex_);
    if (retiring_ || stopping_) return;
    retiring_ = true;
  }
  // Out of the epoll set first: a socket that no longer listens is always
  // readable.
  for (const ListeningSocket& listening : Sockets()) {
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, listening.socket.Get(), nullptr);
  }
  // The listen queues are reset with the sockets, for every process that
  // holds them (the workers too), and a new SYN is refused.
  listening_.StopListening();
  WakeLoop();
}

bool Listener::EventLoop::Finished() const {
  platform::MutexLock lock(mutex_);
  return retiring_ && connections_.empty();
}

std::size_t Listener::EventLoop::ConnectionCount() const {
  platform::MutexLock lock(mutex_);
  return connections_.size();
}

bool Listener::EventLoop::Watch(int operation, int fd, std::uint32_t events,
                                std::uint64_t tag) const {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  return ::epoll_ctl(epoll_.Get(), operation, fd, &event) == 0;
}

bool Listener::EventLoop::WatchOpen(Open* open, std::uint32_t events) const {
  const auto tag = reinterpret_cast<std::uint64_t>(open);
  const int socket = open->connection->Socket();
  if (Watch(open->watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, events, tag)) {
    open->watched = true;
    return true;
  }
  return false;
}

void Listener::EventLoop::Unwatch(Open* open) const {
  if (!open->watched) return;
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, open->connection->Socket(), nullptr);
  open->watched = false;
}

void Listener::EventLoop::RunLoop() {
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
        platform::DrainEventFd(wake_.Get());
        platform::MutexLock lock(mutex_);
        if (stopping_) return;
        continue;
      }
      if (tag == kGateTag) {
        // The gate may have opened: the listen queues are looked at again.
        platform::DrainEventFd(gate_.wake_fd);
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

int Listener::EventLoop::LoopTimeout(Clock::time_point last_look) {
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

auto Listener::EventLoop::AcceptOne(const ListeningSocket& listening, bool& failed,
                                    bool through_gate) -> std::unique_ptr<Open> {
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
    platform::UniqueFd socket(::accept4(listening.socket.Get(), reinterpret_cast<sockaddr*>(&peer),
                                        &length, SOCK_CLOEXEC));
    if (!socket) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // EINVAL: the socket no longer listens (retired).
      failed = errno != EAGAIN && errno != EWOULDBLOCK && errno != EINVAL;
      return nullptr;
    }
    try {
      auto open = std::make_unique<Open>();
      auto [address, port] = PeerOf(peer);
      open->connection =
          std::make_unique<Connection>(std::move(socket), std::move(address), port, listening.port);
      return open;
    } catch (...) {
      // No memory for it: the socket is closed as it goes.
    }
  }
}

void Listener::EventLoop::AcceptAll(const ListeningSocket& listening, std::vector<Open*>& ready) {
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

void Listener::EventLoop::TakeQueued() {
  for (const ListeningSocket& listening : Sockets()) {
    bool failed = false;
    while (auto open = AcceptOne(listening, failed, false)) {
      platform::MutexLock lock(mutex_);
      handed_over_.push_back(open.get());
      connections_.emplace(open.get(), std::move(open));
    }
  }
}

void Listener::EventLoop::WakeLoop() const { platform::NotifyEventFd(wake_.Get()); }

void Listener::EventLoop::WakeLoopBefore(Clock::time_point deadline) {
  if (deadline >= loop_wakes_at_) return;
  loop_wakes_at_ = Clock::time_point::min();  // awake until it sleeps again
  WakeLoop();
}

void Listener::EventLoop::UpdateListening() {
  const bool on = !paused_ && !gated_ && !retiring_;
  if (retiring_ || on == listening_watched_) return;
  for (std::size_t i = 0; i < Sockets().size(); ++i) {
    Watch(EPOLL_CTL_MOD, Sockets()[i].socket.Get(), on ? kListenEvents : 0, i);
  }
  listening_watched_ = on;
}

void Listener::EventLoop::ResumeAccepting(Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  if (now < resume_at_) return;
  if (!paused_ && !(gated_ && gate_.wake_fd < 0)) return;
  paused_ = false;
  if (gate_.wake_fd < 0) gated_ = false;
  UpdateListening();
}

void Listener::EventLoop::Dispatch(const std::vector<Open*>& ready) {
  if (ready.empty()) return;
  {
    platform::MutexLock lock(mutex_);
    for (Open* open : ready) open->served = true;
  }
  threads_.Push(std::vector<ReadyConnection*>(ready.begin(), ready.end()));
}

void Listener::EventLoop::Serve(Open& open) {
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

void Listener::EventLoop::Stop() {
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

Listener::Listener(const std::vector<Binding>& bindings, int listen_queue,
                   std::chrono::milliseconds idle_timeout, SessionSettings settings,
                   AcceptGate gate, std::size_t thread_stack_bytes)
    : loop_(std::make_unique<EventLoop>(bindings, listen_queue, idle_timeout, std::move(settings),
                                        std::move(gate), thread_stack_bytes)) {}

Listener::~Listener() = default;

void Listener::Retire() { loop_->Retire(); }

void Listener::StopAccepting() { loop_->StopAccepting(); }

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
