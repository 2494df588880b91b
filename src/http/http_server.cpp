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

void set_idle_limit(int socket, std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return;
  timeval value{};
  value.tv_sec = static_cast<time_t>(limit.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

}  // namespace

// The active state: listening sockets, their accept threads, the
// connections being served and the threads that serve them.
//
// A thread whose connection has ended waits a while for the next one
// instead of ending, so that a busy server does not pay for a new thread per
// connection. A connection never waits for a thread: when none is idle, a
// new one starts at once.
class TIdHTTPServer::Listener {
 public:
  Listener(const TIdSocketHandles& bindings, int listen_queue,
           std::chrono::milliseconds idle_timeout, ConnectionSettings settings)
      : idle_timeout_(idle_timeout), settings_(std::move(settings)) {
    try {
      for (std::size_t i = 0; i < bindings.Count(); ++i) sockets_.push_back(bind_socket(bindings[i]));
      for (int socket : sockets_) {
        // Accepted sockets inherit the limit, which spares two calls per
        // connection; accept() itself then returns EAGAIN after that long
        // without a connection, and simply tries again.
        set_idle_limit(socket, idle_timeout_);
        if (::listen(socket, listen_queue) != 0) throw EIdSocketError::FromErrno(errno);
        ports_.push_back(bound_port(socket));
      }
      for (std::size_t i = 0; i < sockets_.size(); ++i) {
        accept_threads_.emplace_back([this, i] { AcceptLoop(sockets_[i], ports_[i]); });
      }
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
  // A connection thread. `next` is the connection it is to serve, handed
  // over by an accept thread; null while it serves one or waits idle.
  struct Worker {
    std::thread thread;
    std::condition_variable wake;
    TIdContext* next = nullptr;
  };

  // Stops accepting, aborts every open connection, wakes every idle thread
  // and waits until every connection thread has ended.
  void Stop() {
    stopping_ = true;
    for (int socket : sockets_) ::shutdown(socket, SHUT_RDWR);
    for (auto& thread : accept_threads_) thread.join();
    accept_threads_.clear();
    close_all(sockets_);
    {
      std::unique_lock lock(mutex_);
      for (auto& [handle, context] : connections_) context->Abort();
      for (Worker* worker : idle_) worker->wake.notify_one();
      all_ended_.wait(lock, [this] { return workers_.empty(); });
    }
    JoinFinished();
  }

  void AcceptLoop(int listening, std::uint16_t port) {
    while (!stopping_) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      int socket = ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (socket >= 0) {
        StartConnection(socket, peer, port);
      } else if (!stopping_ && errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
        // Out of descriptors or memory: the pending connection waits in
        // the queue while the loop pauses.
        std::this_thread::sleep_for(kAcceptBackoff);
      }
    }
  }

  // Never throws: a connection that cannot be served is closed, and the
  // accept loop goes on.
  void StartConnection(int socket, const sockaddr_in& peer, std::uint16_t port) noexcept {
    std::unique_ptr<TIdContext> context;
    try {
      char address[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
      context = std::make_unique<TIdContext>(socket, address, ntohs(peer.sin_port), port);
    } catch (...) {
      ::close(socket);
      return;
    }
    TIdContext* handle = context.get();
    std::unique_lock lock(mutex_);
    try {
      connections_.emplace(handle, std::move(context));
    } catch (...) {
      return;  // not recorded: the context closes the connection
    }
    if (!idle_.empty()) {
      Worker* worker = idle_.back();
      idle_.pop_back();
      worker->next = handle;
      // Under the lock: once unlocked, the worker may serve and end.
      worker->wake.notify_one();
      return;
    }
    Worker* started = nullptr;
    try {
      auto worker = std::make_unique<Worker>();
      started = worker.get();
      worker->next = handle;
      workers_.emplace(started, std::move(worker));
      // Started while the lock is held, so that the thread cannot finish
      // before its entry holds it.
      started->thread = std::thread([this, started] { RunWorker(*started); });
    } catch (...) {
      // No thread for it: the connection is closed and the server goes on.
      if (started != nullptr) workers_.erase(started);
      auto found = connections_.find(handle);
      auto closing = std::move(found->second);
      connections_.erase(found);
      lock.unlock();
    }
  }

  // Serves connections until the thread has been idle for too long, enough
  // others are idle already, or the listener stops.
  void RunWorker(Worker& worker) {
    std::unique_lock lock(mutex_);
    while (worker.next != nullptr) {
      TIdContext* context = std::exchange(worker.next, nullptr);
      lock.unlock();
      ServeConnection(*context, settings_);
      lock.lock();
      Forget(context);
      if (stopping_ || idle_.size() >= kMaxIdleThreads) break;
      idle_.push_back(&worker);
      worker.wake.wait_for(lock, kIdleThreadLifetime,
                           [&] { return worker.next != nullptr || stopping_; });
      if (worker.next == nullptr) std::erase(idle_, &worker);
    }
    End(worker, lock);
  }

  // Closes a connection that has been served and drops it from the open
  // ones. Called with the lock held: Stop() may abort a connection only
  // while its descriptor is still open.
  void Forget(TIdContext* context) { connections_.erase(context); }

  // A thread cannot join itself, so an ending one leaves itself to be
  // joined by the next one that ends (or by Stop()), and joins those that
  // ended before it.
  void End(Worker& worker, std::unique_lock<std::mutex>& lock) {
    std::vector<std::thread> ended;
    ended.swap(finished_);
    finished_.push_back(std::move(worker.thread));
    workers_.erase(&worker);
    if (workers_.empty()) all_ended_.notify_all();
    lock.unlock();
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
  std::vector<std::thread> accept_threads_;
  std::atomic<bool> stopping_{false};
  // Guards connections_ (the open connections, each owned here until it
  // has been served, so that Stop() can abort them), workers_ (every
  // connection thread that has not ended), idle_ (those waiting for a
  // connection, most recently idle last), each Worker's `next`, and
  // finished_ (threads that have ended, not yet joined).
  mutable std::mutex mutex_;
  std::condition_variable all_ended_;
  std::unordered_map<TIdContext*, std::unique_ptr<TIdContext>> connections_;
  std::unordered_map<Worker*, std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;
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
  ConnectionSettings settings{mime_table_.get(), ServerSoftware, OnCommandGet};
  listener_ = std::make_unique<Listener>(Bindings, ListenQueue, IdleTimeout, std::move(settings));
}

std::vector<std::uint16_t> TIdHTTPServer::BoundPorts() const {
  return listener_ ? listener_->Ports() : std::vector<std::uint16_t>();
}

std::size_t TIdHTTPServer::ConnectionCount() const {
  return listener_ ? listener_->ConnectionCount() : 0;
}

}  // namespace larkspire::http
