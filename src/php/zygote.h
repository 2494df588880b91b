#pragma once
// The zygote: a helper process forked from the program before any thread
// exists. Asked to, it loads the engine library and runs the engine's
// start-up once, then forks the worker processes that run the scripts of
// an engine without thread safety, so that each starts with the engine's
// modules loaded and shares what the start-up made (its code and data,
// the opcode cache's shared memory). This object is the program's end of
// it.
//
// Beside the first zygote the program forks a clean process that never
// loads the engine: it makes further zygotes on request (Spawn), each a
// child of the program as the first, so that the engine can be started
// anew with other start-up settings while the program runs threads.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "php/worker_board.h"
#include "platform/field_record.h"
#include "platform/unique_fd.h"

namespace larkspire::php {

class Zygote {
 public:
  // Forks the zygote. Call while the process has one thread only (first
  // thing in main, or before a test starts threads): throws "The zygote
  // must start before any thread" otherwise, or the system's failure.
  static std::unique_ptr<Zygote> Fork();
  // Another zygote, its engine not started (StartEngine), made by the
  // clean process forked beside the first and sharing this one's board.
  // Any thread may call it. Throws "Cannot start PHP anew. <reason>".
  std::unique_ptr<Zygote> Spawn() const;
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

  // A site workers are forked for (php/served_site.h, with its field
  // "generation"): its record and descriptors (the listening sockets, the
  // workers' end of the site's queue, the program's standard error).
  void ServeSite(const platform::FieldRecord& site, const std::vector<int>& fds);
  // No more workers are forked for that site (the zygote lets go of its
  // descriptors); those running keep theirs.
  void StopServing(std::uint32_t generation);
  // Asks for one more worker of a site; the zygote's answer ("worker",
  // with the pid, the generation and the worker's keeper socket, or
  // "ended" for a worker that ended, with its pid and wait status) arrives
  // on Socket().
  void RequestWorker(std::uint32_t generation);
  // The socket the zygote's messages arrive on.
  int Socket() const { return socket_.Get(); }
  // The board the workers post their state on, shared with them.
  WorkerBoard& Board() const { return *board_; }
  const std::shared_ptr<WorkerBoard>& SharedBoard() const { return board_; }
  pid_t Pid() const { return pid_; }
  // Tells the zygote to end: its workers are killed and the engine shut
  // down; the messages end.
  void Close();

 private:
  class Source;
  Zygote(platform::UniqueFd socket, pid_t pid, std::shared_ptr<WorkerBoard> board,
         std::shared_ptr<Source> source)
      : socket_(std::move(socket)),
        pid_(pid),
        board_(std::move(board)),
        source_(std::move(source)) {}

  platform::UniqueFd socket_;
  pid_t pid_;
  // Shared by every zygote the source makes, and their workers.
  std::shared_ptr<WorkerBoard> board_;
  // The clean process further zygotes come from; none when it could not
  // be forked.
  std::shared_ptr<Source> source_;
};

}  // namespace larkspire::php
