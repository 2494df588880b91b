#pragma once
// The board the worker processes post their state on: a page of memory
// shared by the program, the zygote and every worker (made before the
// zygote is forked), one slot per worker. A worker claims a slot when it
// starts, marks it busy while it holds a connection and free while it
// waits for one; the program reads the board to tell whether every worker
// is held up (its own listener then takes the connections), which workers
// run a script (a stop reaches them) and what a worker that died was
// running.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Workers that may hold a slot at once (old and new ones, across a switch).
inline constexpr std::size_t kWorkerSlots = 256;

class WorkerBoard {
 public:
  enum class State : std::uint32_t { kEmpty = 0, kFree, kBusy };

  // Maps the shared page and makes the eventfd that wakes the program;
  // before any fork that is to share them. Throws the system's failure.
  WorkerBoard();
  ~WorkerBoard();
  WorkerBoard(const WorkerBoard&) = delete;
  WorkerBoard& operator=(const WorkerBoard&) = delete;

  // ---- in a worker
  // Claims a slot for the calling process, as busy (it starts up); -1
  // when every slot is taken.
  int Claim(pid_t pid);
  // Free: it waits for a connection.
  void MarkFree(int slot);
  // Busy from now with a connection; when no other worker is free, the
  // program is woken (Wakes()).
  void MarkBusy(int slot);
  // The script it runs now, for the line its death leaves (cut to fit).
  void NameScript(int slot, std::string_view script);
  // The answer to its connection has begun to go out: a death from now on
  // can only cut it short (no 502 is written for it). The slot is the one
  // this process claimed.
  void MarkAnswerBegun();
  // The slot is given back (an ending worker; also done by the program
  // for one that died).
  void Leave(int slot);

  // The limits every worker applies after each request.
  WorkerLimits Limits() const;

  // ---- in the program
  void SetLimits(const WorkerLimits& limits);
  // Whether every worker has been busy for at least `held` (or none
  // exists): the program's listener takes
  // connections then. `next_look` is set to when the answer may change
  // without a wake (the oldest busy worker's time), or left alone.
  bool AllHeld(std::chrono::nanoseconds held,
               std::chrono::steady_clock::time_point* next_look) const;
  // The pids of workers marked busy.
  std::vector<pid_t> BusyPids() const;
  // Whether `pid` is marked busy, the script it named then, and whether
  // the answer had begun to go out.
  bool BusyWith(pid_t pid, std::string* script, bool* answer_begun = nullptr) const;
  // A mark of the request `pid` is busy with (changes with each request);
  // 0 when it is not busy.
  std::int64_t RequestMark(pid_t pid) const;
  // Gives back the slot of `pid` (a worker that died); nothing when it
  // holds none.
  void Forget(pid_t pid);
  // Readable once a worker found no other free worker as it turned busy;
  // the reader drains it and then calls WakeTaken, once it has looked at
  // the board (until then no worker writes it again).
  int Wakes() const { return wake_.Get(); }
  void WakeTaken();

 private:
  struct Slot;
  struct Page;
  Page* page_ = nullptr;
  // The slot this process claimed (a worker's own); -1 in the program.
  int own_slot_ = -1;
  platform::UniqueFd wake_;
};

}  // namespace larkspire::php
