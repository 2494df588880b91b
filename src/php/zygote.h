#pragma once
// The zygote: a helper process forked from the program before any thread
// exists. Asked to, it loads the engine library and runs the engine's
// start-up once, then forks the worker processes that run the scripts of
// an engine without thread safety, so that each starts with the engine's
// modules loaded and shares what the start-up made (its code and data,
// the opcode cache's shared memory). This object is the program's end of
// it.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "platform/field_record.h"
#include "platform/unique_fd.h"

namespace larkspire::php {

// When a worker is replaced by a fresh one, between requests, so that
// what a script or an extension leaks comes back.
struct WorkerLimits {
  // Requests a worker serves before it is replaced; 0: no limit (php-fpm's
  // pm.max_requests, whose default is none too).
  std::uint64_t max_requests = 0;
  // Memory of its own (resident, not backed by a file) above which a
  // worker is replaced after a request; 0: no limit.
  std::uint64_t max_memory_bytes = std::uint64_t{256} << 20;
};

class Zygote {
 public:
  // Forks the zygote. Call while the process has one thread only (first
  // thing in main, or before a test starts threads): throws "The zygote
  // must start before any thread" otherwise, or the system's failure.
  static std::unique_ptr<Zygote> Fork();
  // Ends the zygote (and its workers) and waits, at most a few seconds,
  // for it to end.
  ~Zygote();
  Zygote(const Zygote&) = delete;
  Zygote& operator=(const Zygote&) = delete;

  // How the engine will run, as the zygote found it.
  enum class Outcome {
    kWorkers,    // started in the zygote: scripts run in its workers
    kInProcess,  // thread-safe, or not loadable: the zygote has ended
    kFailed,     // loaded, but its start-up failed: the zygote has ended
  };
  // Sends the engine's settings (fields "library", "ini_path",
  // "server_admin", "server_software", "start_settings") and waits for the
  // zygote's answer, which it also gives whole in `answer` (what the engine
  // says of itself: Gateway::DescribeEngine). Once only, before anything
  // else.
  Outcome StartEngine(const platform::FieldRecord& settings, platform::FieldRecord& answer);

  // Asks for one more worker; the zygote's answer ("worker", with the
  // pid and the worker's socket, or "ended" for a worker that ended, with
  // its pid and wait status) arrives on Socket().
  void RequestWorker();
  // The socket the zygote's messages arrive on.
  int Socket() const { return socket_.Get(); }
  pid_t Pid() const { return pid_; }
  // Tells the zygote to end: its workers are killed and the engine shut
  // down; the messages end.
  void Close();

 private:
  Zygote(platform::UniqueFd socket, pid_t pid) : socket_(std::move(socket)), pid_(pid) {}

  platform::UniqueFd socket_;
  pid_t pid_;
};

}  // namespace larkspire::php
