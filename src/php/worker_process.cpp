#include "php/worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "handler/site.h"
#include "http/errors.h"
#include "http/head_reader.h"
#include "http/pending_answer.h"
#include "http/request_reader.h"
#include "http/session.h"
#include "http/socket_address.h"
#include "php/answered_pipe.h"
#include "php/engine.h"
#include "php/gateway.h"
#include "php/script_job.h"
#include "php/served_site.h"
#include "php/worker_returns.h"
#include "php/working_folder.h"
#include "platform/socket_messages.h"

namespace larkspire::php {

namespace {

using Clock = std::chrono::steady_clock;

// The worker's memory is read after every this many requests.
constexpr std::uint64_t kMemoryLookEvery = 16;
// How long a worker waits for a request's head to come whole once it has
// accepted its connection; one that takes longer goes back to the
// program's event loop (which holds slow clients without a thread) with
// the bytes read of it.
constexpr std::chrono::milliseconds kPromptHead{30};
// Answers longer than this are not closed while the system still holds
// bytes of them unsent: the program's event loop waits for those.
constexpr std::uint64_t kHeldBackBytes = 64 * 1024;
constexpr int kMaxEvents = 8;
constexpr std::uint64_t kQueueTag = ~std::uint64_t{0};

// Memory the worker holds of its own: resident pages not backed by a file,
// read from `statm` (/proc/self/statm, kept open); 0 when unknown.
std::uint64_t OwnResidentBytes(int statm) {
  char text[128];
  const ssize_t got = ::pread(statm, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  text[got] = '\0';
  unsigned long size = 0, resident = 0, shared = 0;
  if (std::sscanf(text, "%lu %lu %lu", &size, &resident, &shared) != 3 || shared > resident) {
    return 0;
  }
  return static_cast<std::uint64_t>(resident - shared) *
         static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// What the worker's two threads share.
struct WorkerState {
  // From taking a connection or a job until its answer is done.
  std::atomic<bool> busy{false};
  // While a script runs.
  std::atomic<bool> in_script{false};
  // SIGTERM or SIGUSR2 has come: the worker ends after its request.
  std::atomic<bool> stopping{false};
};

// Takes SIGTERM and SIGUSR2 (blocked in every thread of the worker) on a
// thread of its own. SIGUSR2: the worker ends once it has served what it
// holds (at once when idle). SIGTERM: a running script is stopped through
// the engine's time-out, and the worker ends once it has answered; a
// worker that runs no script ends at once (the program is ending, and so
// are the connections it holds). A SIGTERM the program queued with a
// number (sigqueue) ends a profile switch's grace of that many seconds,
// which the script's error then names.
void* TakeTerminate(void* argument) {
  WorkerState& state = *static_cast<WorkerState*>(argument);
  sigset_t taken;
  sigemptyset(&taken);
  sigaddset(&taken, SIGTERM);
  sigaddset(&taken, SIGUSR2);
  while (true) {
    siginfo_t info{};
    const int signal_number = ::sigwaitinfo(&taken, &info);
    if (signal_number < 0) continue;
    state.stopping = true;
    if (!state.busy || (signal_number == SIGTERM && !state.in_script)) ::_exit(0);
    if (signal_number == SIGTERM) {
      const int grace = info.si_code == SI_QUEUE ? info.si_value.sival_int : 0;
      Engine::Process().StopScripts(grace > 0 ? grace : 0);
    }
  }
  return nullptr;
}

void StartTerminateThread(WorkerState& state) {
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, 64 * 1024);
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  ::pthread_create(&thread, &attributes, TakeTerminate, &state);
  ::pthread_attr_destroy(&attributes);
}

http::SessionSettings SessionSettingsOf(const ServedSite& site) {
  http::SessionSettings settings;
  settings.server_software = site.server_software;
  settings.max_body_bytes = site.max_body_bytes;
  settings.header_timeout = site.header_timeout;
  return settings;
}

// One worker's serving: single-threaded (the engine thread), so unguarded.
class WorkerLoop {
 public:
  WorkerLoop(const platform::FieldRecord& site, std::vector<platform::UniqueFd> fds,
             platform::UniqueFd keeper_out, platform::UniqueFd keeper_in, Gateway& gateway,
             WorkerBoard& board, WorkerState& state)
      : site_(DecodeServedSite(site)),
        keeper_out_(std::move(keeper_out)),
        keeper_in_(std::move(keeper_in)),
        gateway_(gateway),
        board_(board),
        state_(state),
        handler_site_(&gateway),
        session_(SessionSettingsOf(site_)),
        statm_(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC)) {
    if (fds.size() != site_.listening_count + (site_.log_requests ? 3 : 2)) {
      throw std::runtime_error("Malformed record");
    }
    ::dup2(fds.back().Get(), STDERR_FILENO);
    fds.pop_back();
    if (site_.log_requests) {
      told_ = std::move(fds.back());
      fds.pop_back();
    }
    for (std::size_t i = 0; i < site_.listening_count; ++i) {
      const std::uint16_t port = http::LocalPortOf(fds[i].Get()).value_or(0);
      listening_.push_back({std::move(fds[i]), port, true});
    }
    queue_ = std::move(fds.back());
    if (site_.temporary_folder.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", site_.temporary_folder.c_str(), 1);
    }
    handler_site_.Store(site_.settings);
    session_.planner = [this](const http::Connection& connection, const http::Request& request) {
      return handler_site_.Plan(connection, request);
    };
    session_.on_answered = [this](const http::Connection& connection, const http::Request& request,
                                  int status) { Told(connection, request, status); };
    gateway_.SetWorkerHooks([this](const std::string& script) { ScriptStarts(script); },
                            [this] { board_.MarkAnswerBegun(); });
  }

  [[noreturn]] void Run() {
    slot_ = board_.Claim(::getpid());
    epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) ::_exit(1);
    for (std::size_t i = 0; i < listening_.size(); ++i) {
      Watch(listening_[i].socket.Get(), i);
    }
    Watch(queue_.Get(), kQueueTag);
    epoll_event events[kMaxEvents];
    bool queue_ready = true;  // a script may wait from before this worker started
    while (true) {
      // Scripts the program read wait longest: they come first.
      if (queue_ready) {
        while (TakeQueued()) AfterRequest();
        queue_ready = false;
      }
      if (!serving_) {
        // What the program handed over before the site changed is served
        // before the worker leaves.
        while (TakeQueued()) AfterRequest();
        End();
      }
      board_.MarkFree(slot_);
      state_.busy = false;
      if (state_.stopping) End();
      const int count = ::epoll_wait(epoll_.Get(), events, kMaxEvents, -1);
      for (int i = 0; i < count && !queue_ready; ++i) queue_ready = events[i].data.u64 == kQueueTag;
      if (queue_ready) continue;
      for (int i = 0; i < count; ++i) {
        if (Accept(listening_[events[i].data.u64])) AfterRequest();
      }
    }
  }

 private:
  struct Listening {
    platform::UniqueFd socket;
    std::uint16_t port;
    bool open;
  };

  void Watch(int fd, std::uint64_t tag) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.u64 = tag;
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &event);
  }

  [[noreturn]] void End() {
    board_.Leave(slot_);
    ::_exit(0);
  }

  // One script the program read, if one waits; false when none does.
  bool TakeQueued() {
    if (!queue_) return false;
    bool closed = false;
    std::optional<platform::Message> message;
    try {
      message = platform::TryReceiveMessage(queue_.Get(), closed);
    } catch (const std::exception&) {
      closed = true;
    }
    if (closed) {
      ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, queue_.Get(), nullptr);
      queue_.Reset();
      UpdateServing();
      return false;
    }
    if (!message) return false;
    state_.busy = true;
    board_.MarkBusy(slot_);
    try {
      ReceivedScriptJob received = DecodeScriptJob(std::move(*message));
      current_socket_ = received.connection->Socket();
      http::Response response(gateway_.ServerSoftware());
      try {
        gateway_.RunHere(received.job, *received.connection, received.request, response);
      } catch (const http::SocketError&) {
        ReleaseKept();
        return true;  // the client has gone
      } catch (const std::exception& error) {
        response = http::InternalErrorResponse(gateway_.ServerSoftware(), error.what());
      }
      if (response.abandoned) {
        Told(*received.connection, received.request, http::kClientClosedStatus);
      } else {
        Finish(*received.connection, received.request, response);
      }
    } catch (const std::exception&) {
      // A record that does not read, or a connection that failed: it ends here.
    }
    ReleaseKept();
    return true;
  }

  // Takes a connection from `listening` and serves it; false when none was
  // there (another worker took it).
  bool Accept(Listening& listening) {
    if (!listening.open) return false;
    state_.busy = true;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    platform::UniqueFd socket(::accept4(listening.socket.Get(), reinterpret_cast<sockaddr*>(&peer),
                                        &length, SOCK_CLOEXEC));
    if (!socket) {
      if (errno == EINVAL) {
        // No longer listening: the program serves another site now.
        listening.open = false;
        ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, listening.socket.Get(), nullptr);
        UpdateServing();
      } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return false;
    }
    board_.MarkBusy(slot_);
    try {
      auto [address, port] = http::PeerOf(peer);
      http::Connection connection(std::move(socket), std::move(address), port, listening.port);
      current_socket_ = connection.Socket();
      Serve(connection);
    } catch (...) {
      // The connection failed, or there was no memory for it: it ends here.
    }
    ReleaseKept();
    return true;
  }

  // Whether this worker still serves its site: a listening socket is open,
  // or the queue is (scripts may still come from the program).
  void UpdateServing() {
    bool listening = false;
    for (const Listening& entry : listening_) listening = listening || entry.open;
    serving_ = listening;
  }

  // Serves one connection as the program's connection threads do, once
  // its head has come whole; a head that does not come promptly goes back
  // to the program's event loop with the bytes read of it.
  void Serve(http::Connection& connection) {
    http::HeadReader head(site_.max_body_bytes);
    std::string read;
    std::size_t taken = 0;  // of `read`, by the head
    const auto until = Clock::now() + kPromptHead;
    char buffer[16 * 1024];
    while (!head.Done()) {
      const ssize_t got = ::recv(connection.Socket(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) {
        read.append(buffer, static_cast<std::size_t>(got));
        taken += head.Feed(std::string_view(buffer, static_cast<std::size_t>(got)));
        continue;
      }
      if (got == 0) {
        head.EndOfInput();
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return;  // the client has gone
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return HandBack(connection, std::move(read));
      pollfd waiting{connection.Socket(), POLLIN, 0};
      ::poll(&waiting, 1, static_cast<int>(left.count()));
    }
    std::unique_ptr<http::SessionRest> rest =
        http::ServeSession(connection, head, read.substr(taken), session_);
    if (rest) HandBack(connection, *rest);
  }

  // Gives the connection back to the program's event loop with the bytes
  // read of it: it reads the rest of the head and serves the request.
  void HandBack(http::Connection& connection, std::string read) {
    platform::FieldRecord record;
    record.Add("op", "adopt");
    AddConnectionFields(record, connection);
    record.Add("bytes", read);
    Send(record, {connection.Socket()});
  }

  // Gives what is left of an answer to the program's event loop: the part
  // the socket did not take at once, or the lingering close.
  void HandBack(http::Connection& connection, http::SessionRest& rest) {
    http::AnswerRest answer;
    try {
      if (rest.answer) answer = rest.answer->Rest();
    } catch (const std::exception&) {
      return;  // the file went: the connection ends here
    }
    bool tell = rest.answer.has_value() && rest.told;
    bool linger = rest.input_left_over;
    if (answer.bytes.empty() && !answer.file) {
      // All of it is with the system already: told here; only a lingering
      // close may be left (a rest without an answer is one, told of
      // already).
      linger = !rest.answer || http::AnswerWritten(connection, rest, session_);
      tell = false;
      if (!linger) return;
    }
    platform::FieldRecord record;
    record.Add("op", "answer");
    AddConnectionFields(record, connection);
    record.Add("bytes", answer.bytes);
    record.AddNumber("file_offset", static_cast<std::int64_t>(answer.file_offset));
    record.AddNumber("file_length", static_cast<std::int64_t>(answer.file_length));
    record.AddNumber("status", rest.response.Status());
    record.AddNumber("linger", linger ? 1 : 0);
    record.AddNumber("tell", tell ? 1 : 0);
    record.Add("method", rest.request.method);
    record.Add("uri", rest.request.uri);
    std::vector<int> fds{connection.Socket()};
    if (answer.file) fds.push_back(answer.file.Get());
    Send(record, fds);
  }

  void Send(const platform::FieldRecord& record, const std::vector<int>& fds) {
    if (!queue_) return;
    try {
      platform::SendMessage(queue_.Get(), record.Bytes(), fds);
    } catch (const std::exception&) {
      // The program has gone: the connection ends here.
    }
  }

  // A script is about to run for the connection being served: a copy of
  // the connection waits in the keeper, and the board names the script.
  void ScriptStarts(const std::string& script) {
    state_.in_script = true;
    board_.NameScript(slot_, script);
    if (kept_ || current_socket_ < 0) return;
    try {
      platform::SendMessage(keeper_out_.Get(), "kept", {current_socket_});
      kept_ = true;
    } catch (const std::exception&) {
      // Without the copy the program cannot answer for a dead worker.
    }
  }

  // Takes the copy back once the answer is done.
  void ReleaseKept() {
    state_.in_script = false;
    current_socket_ = -1;
    if (!kept_) return;
    kept_ = false;
    try {
      platform::ReceiveMessage(keeper_in_.Get());
    } catch (const std::exception&) {
    }
  }

  // Writes the answer of a script the program read: what the socket takes
  // at once here, the rest in the program's event loop.
  void Finish(http::Connection& connection, http::Request& request, http::Response& response) {
    board_.MarkAnswerBegun();
    http::SessionRest rest;
    rest.request = std::move(request);
    rest.request.body.reset();
    rest.response = std::move(response);
    try {
      http::PendingAnswer& answer =
          rest.answer.emplace(rest.response, rest.request.method == "HEAD");
      if (!answer.WriteAvailable(connection) ||
          (answer.Sent() > kHeldBackBytes && connection.HasUnsentOutput())) {
        return HandBack(connection, rest);
      }
    } catch (...) {
      return;  // the client has gone
    }
    HandBack(connection, rest);
  }

  // The request log's line, for the program: through the site's pipe,
  // or on its queue when it does not fit there.
  void Told(const http::Connection& connection, const http::Request& request, int status) {
    if (!site_.log_requests) return;
    try {
      const std::string record = AnsweredRecord(connection, request, status);
      if (WriteAnswered(told_.Get(), record) || !queue_) return;
      platform::SendMessage(queue_.Get(), record);
    } catch (const std::exception&) {
      // The program has gone, or there was no memory for the line.
    }
  }

  // After each request: the worker ends when a limit is reached.
  void AfterRequest() {
    ++served_;
    const WorkerLimits limits = board_.Limits();
    bool retire = state_.stopping || (limits.max_requests != 0 && served_ >= limits.max_requests);
    if (!retire && limits.max_memory_bytes != 0 && served_ % kMemoryLookEvery == 0) {
      retire = OwnResidentBytes(statm_.Get()) > limits.max_memory_bytes;
    }
    if (retire) End();
  }

  const ServedSite site_;
  std::vector<Listening> listening_;
  platform::UniqueFd queue_;
  platform::UniqueFd told_;  // the request log's pipe, when the log is on
  const platform::UniqueFd keeper_out_;
  const platform::UniqueFd keeper_in_;
  Gateway& gateway_;
  WorkerBoard& board_;
  WorkerState& state_;
  handler::Site handler_site_;
  http::SessionSettings session_;
  const platform::UniqueFd statm_;
  platform::UniqueFd epoll_;
  int slot_ = -1;
  bool serving_ = true;
  std::uint64_t served_ = 0;
  // The socket of the connection being served, while a script may run for
  // it, and whether its copy waits in the keeper.
  int current_socket_ = -1;
  bool kept_ = false;
};

}  // namespace

void RunWorker(const platform::FieldRecord& site, std::vector<platform::UniqueFd> fds,
               platform::UniqueFd keeper_out, platform::UniqueFd keeper_in, Gateway& gateway,
               WorkerBoard& board) {
  // Lives as long as the process: this function never returns.
  WorkerState state;
  try {
    Engine::Process().StartThreads();
    StayInScriptFolders();
    StartTerminateThread(state);
    WorkerLoop loop(site, std::move(fds), std::move(keeper_out), std::move(keeper_in), gateway,
                    board, state);
    // Each script runs at once on the engine thread that runs the loop:
    // no hand-over between threads per request.
    Engine::Process().RunOnEngineThread([&] { loop.Run(); });
  } catch (...) {
  }
  ::_exit(1);
}

}  // namespace larkspire::php
