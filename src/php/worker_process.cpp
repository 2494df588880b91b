#include "php/worker_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "http/session.h"
#include "php/engine.h"
#include "php/gateway.h"
#include "php/script_job.h"
#include "platform/socket_messages.h"

namespace larkspire::php {

namespace {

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
  // Between receiving a job and reporting it.
  std::atomic<bool> busy{false};
  // SIGTERM has come.
  std::atomic<bool> stopping{false};
};

// Takes SIGTERM (blocked in every thread of the worker) on a thread of its
// own: an idle worker ends at once; a busy one has its script stopped and
// ends once it has answered.
void* TakeTerminate(void* argument) {
  WorkerState& state = *static_cast<WorkerState*>(argument);
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  int signal_number = 0;
  while (::sigwait(&terminate, &signal_number) != 0) {
  }
  state.stopping = true;
  if (!state.busy) ::_exit(0);
  Engine::Process().StopScripts();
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

// The jobs, one after another, on the engine thread; ends the process.
[[noreturn]] void ServeJobs(int socket, Gateway& gateway, WorkerState& state) {
  const platform::UniqueFd statm(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
  std::uint64_t served = 0;
  while (true) {
    std::optional<platform::Message> message;
    try {
      message = platform::ReceiveMessage(socket);
    } catch (...) {
      ::_exit(1);
    }
    if (!message) ::_exit(0);
    state.busy = true;
    if (state.stopping) ::_exit(0);
    platform::FieldRecord report;
    WorkerLimits limits;
    try {
      ReceivedScriptJob received = DecodeScriptJob(std::move(*message));
      limits = received.limits;
      http::Response response(gateway.ServerSoftware());
      try {
        gateway.RunHere(received.job, *received.connection, received.request, response);
      } catch (const std::exception& error) {
        response = http::InternalErrorResponse(gateway.ServerSoftware(), error.what());
      }
      bool written = true;
      try {
        http::WriteResponse(*received.connection, response, received.request.method == "HEAD");
      } catch (...) {
        written = false;
      }
      report.AddNumber("status", response.Status());
      report.AddNumber("written", written ? 1 : 0);
    } catch (...) {
      report.AddNumber("status", 500);
      report.AddNumber("written", 0);
    }
    ++served;
    const bool retire =
        state.stopping || (limits.max_requests != 0 && served >= limits.max_requests) ||
        (limits.max_memory_bytes != 0 && OwnResidentBytes(statm.Get()) > limits.max_memory_bytes);
    report.AddNumber("retire", retire ? 1 : 0);
    try {
      platform::SendMessage(socket, report.Bytes());
    } catch (...) {
      ::_exit(1);
    }
    if (retire) ::_exit(0);
    state.busy = false;
    if (state.stopping) ::_exit(0);
  }
}

}  // namespace

void RunWorker(platform::UniqueFd socket, Gateway& gateway) {
  // Lives as long as the process: this function never returns.
  WorkerState state;
  try {
    Engine::Process().StartThreads();
    StartTerminateThread(state);
    // Each script runs at once on the engine thread that runs the loop:
    // no hand-over between threads per request.
    Engine::Process().RunOnEngineThread([&] { ServeJobs(socket.Get(), gateway, state); });
  } catch (...) {
  }
  ::_exit(1);
}

}  // namespace larkspire::php
