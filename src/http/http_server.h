#pragma once
// The multi-threaded HTTP server component: an event loop that accepts and
// holds connections which have sent nothing yet, workers that serve the
// others one request per connection (listener.cpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/context.h"
#include "http/mime_table.h"
#include "http/request_info.h"
#include "http/request_reader.h"
#include "http/response_info.h"

namespace larkspire::http {

struct TIdSocketHandle {
  std::string IP;          // empty: every local IPv4 address
  std::uint16_t Port = 0;  // 0: a port chosen by the system
  int IPVersion = 4;
};

class TIdSocketHandles {
 public:
  void Clear() { handles_.clear(); }
  // A new binding with the default port, an empty address and IPv4.
  TIdSocketHandle& Add();
  std::size_t Count() const { return handles_.size(); }
  TIdSocketHandle& operator[](std::size_t index) { return handles_[index]; }
  const TIdSocketHandle& operator[](std::size_t index) const { return handles_[index]; }

  // Only the low 16 bits of the default port reach a binding.
  std::int32_t DefaultPort = 80;

 private:
  std::vector<TIdSocketHandle> handles_;
};

// A connection that sends nothing while its request is read, or takes
// nothing while its response is written, for this long is closed.
inline constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::seconds(60);

// How long a worker with nothing to serve waits for the next connection
// before it ends, and how many may wait at once; a worker that finds that
// many waiting ends at once.
inline constexpr std::chrono::milliseconds kIdleThreadLifetime = std::chrono::seconds(3);
inline constexpr std::size_t kMaxIdleThreads = 64;

// Workers that may run at once per CPU the process may use; workers that
// sleep while they serve (a script waiting for the engine, a slow client)
// do not count. One: a second CPU-bound worker on the same CPU only takes
// turns with the first, and a request preempted in mid-answer waits a whole
// scheduler slice (the 99th percentile of small files went from about 20 ms
// to about 1-2 ms at the same rate).
inline constexpr std::size_t kRunnableWorkersPerCpu = 1;

class Listener;

using TIdHTTPCommandEvent =
    std::function<void(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                       TIdHTTPResponseInfo& AResponseInfo)>;

// Told of each response once it has been written whole, with the status
// sent; must not throw.
using TIdHTTPAnsweredEvent = std::function<void(
    const TIdContext& AContext, const TIdHTTPRequestInfo& ARequestInfo, int status_code)>;

class TIdHTTPServer {
 public:
  TIdHTTPServer();
  ~TIdHTTPServer();  // deactivates
  TIdHTTPServer(const TIdHTTPServer&) = delete;
  TIdHTTPServer& operator=(const TIdHTTPServer&) = delete;

  TIdSocketHandles Bindings;
  std::int32_t DefaultPort() const { return Bindings.DefaultPort; }
  void SetDefaultPort(std::int32_t port) { Bindings.DefaultPort = port; }

  // The settings below are taken when the server activates; changing them
  // while it is active counts from the next activation.
  // The listen queue; the system caps it (net.core.somaxconn).
  int ListenQueue = 4096;
  bool KeepAlive = false;  // off: one request per connection, always
  std::string ServerSoftware;
  // Called for every request, whatever its method, on the worker serving
  // the connection; without it every request gets the record's default
  // answer.
  TIdHTTPCommandEvent OnCommandGet;
  // Called after each response is written, on the same worker;
  // empty: nothing is called (the request log of the headless program).
  TIdHTTPAnsweredEvent OnAnswered;
  // The idle limit of a connection.
  std::chrono::milliseconds IdleTimeout = kIdleTimeout;
  // The longest request body, and which bodies are kept (request_reader.h).
  BodyPolicy RequestBodies;

  bool Active() const;
  // Activate: bind every binding (on failure close what was made, stay
  // inactive, throw EIdCouldNotBindSocket / EIdSocketError), listen, start
  // the event loop. Without any binding, one with the default
  // port is added first.
  // Deactivate: stop accepting, close every open connection, block until
  // every worker has ended.
  void SetActive(bool active);

  // The ports actually bound, one per binding, while active (tests bind 0).
  std::vector<std::uint16_t> BoundPorts() const;
  // Connections currently open (being read, answered or closed).
  std::size_t ConnectionCount() const;

  const TIdMimeTable& MIMETable() const { return *mime_table_; }

 private:
  std::unique_ptr<TIdMimeTable> mime_table_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace larkspire::http
