#pragma once
// The multi-threaded HTTP server: an event loop that accepts, reads the
// request heads as they arrive and finishes the answers their clients take
// slowly, and connection threads that serve each request whose head is
// whole, one request per connection (listener.cpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/accept_gate.h"
#include "http/connection.h"
#include "http/pending_answer.h"
#include "http/request.h"
#include "http/request_plan.h"
#include "http/request_reader.h"
#include "http/response.h"
#include "platform/mutex.h"

namespace larkspire::http {

// The address of a binding on this machine's loopback addresses alone.
inline constexpr std::string_view kLoopbackAddresses = "localhost";

// One listening address of the server.
struct Binding {
  // Empty: every local address (IPv4, and IPv6 where the machine has it);
  // kLoopbackAddresses: 127.0.0.1 and ::1 (where the machine has IPv6);
  // else one IPv4 or IPv6 address.
  std::string address;
  std::uint16_t port = 0;  // 0: a port chosen by the system
};

// A connection that sends nothing while its request is read, or takes
// nothing while its response is written, for this long is closed.
inline constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::seconds(60);
// A connection whose request head (request line and header lines) has not
// arrived whole this long after it was accepted is closed, however slowly
// its bytes keep coming.
inline constexpr std::chrono::milliseconds kHeaderTimeout = std::chrono::seconds(60);

// How long a connection thread with nothing to serve waits for the next
// connection before it ends, and how many may wait at once; a thread that finds that
// many waiting ends at once.
inline constexpr std::chrono::milliseconds kIdleThreadLifetime = std::chrono::seconds(3);
inline constexpr std::size_t kMaxIdleThreads = 64;

// Connection threads that may run at once per CPU the process may use; threads that
// sleep while they serve (a script waiting for the engine, a slow client)
// do not count. One: a second CPU-bound thread on the same CPU only takes
// turns with the first, and a request preempted in mid-answer waits a whole
// scheduler slice (the 99th percentile of small files went from about 20 ms
// to about 1-2 ms at the same rate).
inline constexpr std::size_t kRunnableWorkersPerCpu = 1;

class Listener;

// Answers one request: fills the response, which the session then writes.
// Called on the connection thread serving the connection.
using Handler = std::function<void(Connection& connection, Request& request, Response& response)>;

// Told of each response once it has been written whole, with the status
// sent, on the connection thread or on the event loop that finished writing it; must
// neither throw nor wait.
using AnsweredCallback =
    std::function<void(const Connection& connection, const Request& request, int status)>;

// Whether the body a request's head announces is kept for the handler
// (every field but the body filled); a body nobody reads is read and
// dropped. Called only for a request with a body.
using BodyFilter = std::function<bool(const Request& request)>;

class Server {
 public:
  Server();
  ~Server();  // deactivates
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The settings below are taken when the server activates; changing them
  // while it is active counts from the next activation.

  // The addresses the server listens on.
  std::vector<Binding> bindings;
  // The port of a binding added without one (AddBinding, or the binding
  // added at activation when there is none); only its low 16 bits count.
  std::int32_t default_port = 80;
  // A new binding on every address with the default port.
  Binding& AddBinding();

  // The listen queue; the system caps it (net.core.somaxconn).
  int listen_queue = 4096;
  // The Server header of every answer; empty: none.
  std::string server_software;
  // Plans every request, whatever its method, once its head is in.
  Planner planner;
  // Without a planner: answers every request (a small server of a test);
  // without either, every request gets the record's default answer.
  Handler handler;
  // Called after each response is written; empty: nothing is called (the
  // request log of the headless program).
  AnsweredCallback on_answered;
  // Without a planner: which bodies are kept; empty: every body.
  BodyFilter keeps_body;
  // The longest request body; a longer one is answered 413.
  std::uint64_t max_body_bytes = kMaxBodyBytes;
  // The idle limit of a connection.
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  // The limit on reading a request's head; not positive: none.
  std::chrono::milliseconds header_timeout = kHeaderTimeout;
  // When set (open not empty), connections are accepted only while the
  // gate is open; else whenever they come.
  AcceptGate accept_gate;
  // The stack size of the connection threads (a script of the thread-safe
  // engine runs on one); 0: the system's default.
  std::size_t thread_stack_bytes = 0;

  bool Active() const EXCLUDES(listener_mutex_);
  // Activate: bind every binding (on failure close what was made, stay
  // inactive, throw BindError / SocketError), listen, start the event
  // loop. Without any binding, one with the default port is added first.
  // Deactivate: stop accepting, close every open connection, block until
  // every connection thread has ended.
  void SetActive(bool active) EXCLUDES(listener_mutex_);
  // Deactivates without waiting (a profile switch): stops accepting at
  // once, without dropping a connection (those queued are taken, later
  // ones refused before they are accepted), and leaves the connections
  // open to be served to their end in the background. The server can be
  // activated again at once, on the same port as well. Deactivating or
  // destroying the server waits for those connections too.
  void Retire() EXCLUDES(listener_mutex_);
  // For the exit, before anything waits: no connection is accepted from
  // now on, by this process or another one sharing the listening sockets
  // (the PHP workers); a connection attempt is refused, and the
  // connections still in the listen queues are reset. Those accepted are
  // served on until the server deactivates.
  void StopAccepting() EXCLUDES(listener_mutex_);

  // A connection accepted elsewhere (a worker process that read part of a
  // head and will not wait for the rest) joins the active listener: its
  // event loop reads the head on from `bytes_read` (which may hold a whole
  // head already, or a head and part of its body), and the request is
  // served like any other. Any thread; while inactive, the connection is
  // closed.
  void Adopt(std::unique_ptr<Connection> connection, std::string bytes_read = {});
  // Finishes an answer someone else began writing: the event loop writes
  // the rest's bytes, then its part of the file, tells on_answered and
  // closes (lingering when the rest says so). Any thread; while inactive,
  // the connection is closed.
  void AdoptAnswer(std::unique_ptr<Connection> connection, AnswerRest rest);

  // The ports actually bound, one per binding, while active (tests bind 0).
  std::vector<std::uint16_t> BoundPorts() const EXCLUDES(listener_mutex_);
  // Connections currently open (being read, answered or closed).
  std::size_t ConnectionCount() const EXCLUDES(listener_mutex_);
  // The listening sockets while active (other processes accept on them
  // too); owned by the server.
  std::vector<int> ListeningSockets() const EXCLUDES(listener_mutex_);

 private:
  // Guards which listener is the active one (Adopt comes from other
  // threads); a listener is destroyed without it.
  mutable platform::Mutex listener_mutex_;
  std::unique_ptr<Listener> listener_ GUARDED_BY(listener_mutex_);
  // Retired listeners still serving, destroyed once they have finished.
  std::vector<std::unique_ptr<Listener>> retired_;
};

}  // namespace larkspire::http
