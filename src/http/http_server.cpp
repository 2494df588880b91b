#include "http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "http/connection.h"
#include "http/errors.h"

namespace larkspire::http {

namespace {

// Pause of the accept loop after a failure such as running out of
// descriptors, so that it neither spins nor gives up.
constexpr std::chrono::milliseconds kAcceptBackoff{50};

// Writing to a socket whose peer has gone raises SIGPIPE unless the call
// says otherwise; sendfile(2) has no way to say so. The signal is therefore
// ignored for the whole process, once, when a server first activates: a
// write to a closed connection then fails with EPIPE and ends only that
// connection.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

void close_all(std::vector<int>& sockets) {
  for (int socket : sockets) ::close(socket);
  sockets.clear();
}

// A listening socket bound to the binding's address and port.
int bind_socket(const TIdSocketHandle& binding) {
  int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) throw EIdSocketError::FromErrno(errno);
  // Connections this server closed linger in TIME_WAIT on its port for a
  // minute; without this a restart on the same port (a profile switch)
  // would fail to bind. A port another socket listens on still fails.
  int reuse = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(binding.Port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  bool valid = binding.IP.empty() || ::inet_pton(AF_INET, binding.IP.c_str(), &address.sin_addr) == 1;
  if (!valid || ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = valid ? errno : EADDRNOTAVAIL;
    ::close(socket);
    throw EIdCouldNotBindSocket(error);
  }
  return socket;
}

std::uint16_t bound_port(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw EIdSocketError::FromErrno(errno);
  }
  return ntohs(address.sin_port);
}

// Sets one timeout of a socket (SO_RCVTIMEO or SO_SNDTIMEO); none when the
// limit is not positive.
void set_timeout(int socket, int option, std::chrono::milliseconds limit) {
  if (limit.count() < 0) limit = std::chrono::milliseconds(0);
  timeval value{};
  value.tv_sec = static_cast<time_t>(limit.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(socket, SOL_SOCKET, option, &value, sizeof value);
}

}  // namespace

// The active state: listening sockets, the connections being served and
// the threads that serve them.
//
// Every connection thread belongs to one binding and takes its connections
// itself: it waits in accept() on the binding's socket, serves what it
// accepted, and goes back to accept(), so that a busy server pays neither
// for a new thread nor for a hand-over per connection. Before a thread
// serves, it makes sure another one is waiting in accept() (starting one
// when none is), so a connection never waits for a thread. Threads beyond
// the first of a binding end once they have waited kIdleThreadLifetime
// without a connection, and none goes back to waiting when
// kMaxIdleThreads already are.
class TIdHTTPServer::Listener {
 public:
  Listener(const TIdSocketHandles& bindings, int listen_queue,
           std::chrono::milliseconds idle_timeout, ConnectionSettings settings)
      : idle_timeout_(idle_timeout), settings_(std::move(settings)) {
    try {
      for (std::size_t i = 0; i < bindings.Count(); ++i) sockets_.push_back(bind_socket(bindings[i]));
      for (int socket : sockets_) {
        // accept() returns EAGAIN after this long without a connection.
        set_timeout(socket, SO_RCVTIMEO, kIdleThreadLifetime);
        // Inherited by every accepted connection: the idle limit of writing.
        set_timeout(socket, SO_SNDTIMEO, idle_timeout);
        if (::listen(socket, listen_queue) != 0) throw EIdSocketError::FromErrno(errno);
        ports_.push_back(bound_port(socket));
      }
      accepting_.assign(sockets_.size(), 0);
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < sockets_.size(); ++i) StartWorker(i);
    } catch (const std::system_error& error) {
      Stop();
      throw EIdSocketError::FromErrno(error.code().value());
    } catch (...) {
      Stop();
      throw;
    }
  }

  ~Listener() { Stop(); }

  const std::vector<std::uint16_t>& Ports() const { return ports_; }

  std::size_t ConnectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }

 private:
  struct Worker {
    std::thread thread;
    std::size_t binding = 0;
  };

  // Stops accepting, aborts every open connection and waits until every
  // connection thread has ended.
  void Stop() {
    stopping_ = true;
    // Wakes every thread waiting in accept(); the sockets stay open until
    // no thread uses them.
    for (int socket : sockets_) ::shutdown(socket, SHUT_RDWR);
    {
      std::unique_lock lock(mutex_);
      for (auto& [handle, context] : connections_) context->Abort();
      all_ended_.wait(lock, [this] { return workers_.empty(); });
    }
    JoinFinished();
    close_all(sockets_);
  }

  // A new thread waiting in accept() on the binding's socket. Called with
  // the lock held, so that the thread cannot finish before its entry holds
  // it. Throws when no thread can be started.
  void StartWorker(std::size_t binding) {
    auto worker = std::make_unique<Worker>();
    Worker* started = worker.get();
    started->binding = binding;
    workers_.emplace(started, std::move(worker));
    try {
      started->thread = std::thread([this, started] { RunWorker(*started); });
    } catch (...) {
      workers_.erase(started);
      throw;
    }
    ++accepting_[binding];
  }

  // Accepts and serves connections until the thread has waited too long,
  // enough others wait already, or the listener stops.
  void RunWorker(Worker& worker) {
    const std::size_t binding = worker.binding;
    const int listening = sockets_[binding];
    const std::uint16_t port = ports_[binding];
    while (true) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      int socket = ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      int error = errno;
      // Prepared outside the lock; recorded under it.
      std::unique_ptr<TIdContext> prepared;
      if (socket >= 0) prepared = Prepare(socket, peer, port);
      std::unique_lock lock(mutex_);
      if (stopping_) {
        --accepting_[binding];
        break;
      }
      if (socket < 0) {
        if (error == EAGAIN && accepting_[binding] > 1) {
          --accepting_[binding];  // idle too long, and another one waits
          break;
        }
        if (error != EINTR && error != ECONNABORTED && error != EAGAIN) {
          // Out of descriptors or memory: the pending connection waits in
          // the queue while this thread pauses.
          lock.unlock();
          std::this_thread::sleep_for(kAcceptBackoff);
        }
        continue;
      }
      TIdContext* context = Take(std::move(prepared), binding);
      lock.unlock();
      if (context != nullptr) ServeConnection(*context, settings_);
      lock.lock();
      // Out of the open ones under the lock, so that Stop() no longer
      // aborts it; closed after the unlock.
      decltype(connections_)::node_type closing;
      if (context != nullptr) closing = connections_.extract(context);
      const bool done = stopping_ || accepting_[binding] >= kMaxIdleThreads;
      if (!done) ++accepting_[binding];
      lock.unlock();
      closing = {};
      if (done) break;
    }
    End(worker);  // the lock of the last round is released by now
  }

  // The context of an accepted connection, with its idle limit; null (and
  // the connection closed) when there is no memory for it.
  std::unique_ptr<TIdContext> Prepare(int socket, const sockaddr_in& peer,
                                      std::uint16_t port) noexcept {
    try {
      // The idle limit of reading; that of writing came with the socket.
      set_timeout(socket, SO_RCVTIMEO, idle_timeout_);
      char address[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
      return std::make_unique<TIdContext>(socket, address, ntohs(peer.sin_port), port);
    } catch (...) {
      ::close(socket);
      return nullptr;
    }
  }

  // Records an accepted connection and makes sure another thread waits in
  // accept() meanwhile. Called with the lock held. Null when the
  // connection cannot be served: it is closed and the thread goes back to
  // accepting.
  TIdContext* Take(std::unique_ptr<TIdContext> context, std::size_t binding) noexcept {
    --accepting_[binding];
    if (!context) return nullptr;
    try {
      if (accepting_[binding] == 0) StartWorker(binding);
      TIdContext* handle = context.get();
      connections_.emplace(handle, std::move(context));
      return handle;
    } catch (...) {
      return nullptr;  // no thread to take over accepting, or no memory
    }
  }

  // A thread cannot join itself, so an ending one leaves itself to be
  // joined by the next one that ends (or by Stop()), and joins those that
  // ended before it. Nothing of the listener is touched after the unlock:
  // Stop() may be done by then.
  void End(Worker& worker) {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mutex_);
      ended.swap(finished_);
      finished_.push_back(std::move(worker.thread));
      workers_.erase(&worker);
      if (workers_.empty()) all_ended_.notify_all();
    }
    for (auto& thread : ended) thread.join();
  }

  void JoinFinished() {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mutex_);
      ended.swap(finished_);
    }
    for (auto& thread : ended) thread.join();
  }

  std::chrono::milliseconds idle_timeout_;
  ConnectionSettings settings_;
  std::vector<int> sockets_;
  std::vector<std::uint16_t> ports_;
  std::atomic<bool> stopping_{false};
  // Guards connections_ (the open connections, each owned here until it
  // has been served, so that Stop() can abort them), workers_ (every
  // connection thread that has not ended), accepting_ (per binding, the
  // threads waiting in accept() or about to) and finished_ (threads that
  // have ended, not yet joined).
  mutable std::mutex mutex_;
  std::condition_variable all_ended_;
  std::unordered_map<TIdContext*, std::unique_ptr<TIdContext>> connections_;
  std::unordered_map<Worker*, std::unique_ptr<Worker>> workers_;
  std::vector<std::size_t> accepting_;
  std::vector<std::thread> finished_;
};

TIdSocketHandle& TIdSocketHandles::Add() {
  TIdSocketHandle& binding = handles_.emplace_back();
  binding.Port = static_cast<std::uint16_t>(static_cast<std::uint32_t>(DefaultPort) & 0xFFFFu);
  return binding;
}

TIdHTTPServer::TIdHTTPServer() : mime_table_(std::make_unique<TIdMimeTable>()) {}

TIdHTTPServer::~TIdHTTPServer() { SetActive(false); }

bool TIdHTTPServer::Active() const { return listener_ != nullptr; }

void TIdHTTPServer::SetActive(bool active) {
  if (active == Active()) return;
  if (!active) {
    listener_.reset();
    return;
  }
  ignore_sigpipe();
  // Without a binding the server listens on every address and the default port.
  if (Bindings.Count() == 0) Bindings.Add();
  ConnectionSettings settings{mime_table_.get(), ServerSoftware, OnCommandGet, OnAnswered,
                              RequestBodies};
  listener_ = std::make_unique<Listener>(Bindings, ListenQueue, IdleTimeout, std::move(settings));
}

std::vector<std::uint16_t> TIdHTTPServer::BoundPorts() const {
  return listener_ ? listener_->Ports() : std::vector<std::uint16_t>();
}

std::size_t TIdHTTPServer::ConnectionCount() const {
  return listener_ ? listener_->ConnectionCount() : 0;
}

}  // namespace larkspire::http
