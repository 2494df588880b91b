#pragma once
// The active state of a server: its listening sockets, the event loop that
// accepts, reads request heads and finishes answers, and the connection
// threads that serve the requests whose heads are read (listener.cpp says
// how they share the work).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/connection.h"
#include "http/pending_answer.h"
#include "http/server.h"
#include "http/session.h"

namespace larkspire::http {

class Listener {
 public:
  // Binds every binding (a binding without an address, or on the loopback
  // addresses, takes its IPv6 half on the same port when the machine has
  // IPv6), listens and starts the event loop. Throws BindError /
  // SocketError, with nothing left open.
  // Accepts only while `gate` is open (when it has an open()); connection
  // threads get stacks of `thread_stack_bytes` (0: the default).
  Listener(const std::vector<Binding>& bindings, int listen_queue,
           std::chrono::milliseconds idle_timeout, SessionSettings settings, AcceptGate gate,
           std::size_t thread_stack_bytes);
  // Stops accepting, closes every open connection and returns once every
  // thread of the listener has ended.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Stops accepting without dropping anything, and returns at once: the
  // connections the listen queues hold are taken and served, new ones are
  // refused before they are accepted (the port can be bound again at
  // once, and a client's retry reaches whatever listens there next), and
  // the connections open go on being served to their end.
  void Retire();
  // Stops accepting at once, for the exit: the listening sockets stop
  // listening (a new connection is refused, and those the listen queues
  // hold, not yet accepted by anyone, are reset), while the connections
  // open go on being served until the listener goes.
  void StopAccepting();
  // A connection accepted elsewhere, of which `bytes_read` were read: the
  // event loop reads the rest of its head, and it is served like the
  // others. Any thread; closed at once when the listener stops.
  void Adopt(std::unique_ptr<Connection> connection, std::string bytes_read);
  // An answer begun elsewhere, finished by the event loop, then told to
  // on_answered and closed. Any thread.
  void AdoptAnswer(std::unique_ptr<Connection> connection, AnswerRest rest);

  // Retired, with no connection left (destroying it then waits for nothing).
  bool Finished() const;

  // The listening sockets (IPv4 ones first), for processes that accept on
  // them too; owned by the listener.
  std::vector<int> Sockets() const;
  // The port bound for each binding.
  const std::vector<std::uint16_t>& Ports() const;
  std::size_t ConnectionCount() const;

 private:
  class EventLoop;
  std::unique_ptr<EventLoop> loop_;
};

}  // namespace larkspire::http
