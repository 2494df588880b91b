#pragma once
// The program's side of the worker processes (php/zygote.h): which are
// free, handing a script job to one and waiting for its report, the 502
// answer and a new worker when one dies, recycling, and stopping them
// within a bound.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "http/connection.h"
#include "http/response.h"
#include "php/script_job.h"
#include "php/zygote.h"
#include "platform/mutex.h"

namespace larkspire::php {

// How long a stopped script may take to end before its worker is killed.
inline constexpr std::chrono::seconds kScriptStopBound{5};
// Requests that may wait for a free worker; one more is answered 503.
inline constexpr std::size_t kMaxWaitingScripts = 4096;

class WorkerPool {
 public:
  // Takes the zygote, whose engine has started, and asks it for `count`
  // workers.
  WorkerPool(std::unique_ptr<Zygote> zygote, std::size_t count);
  // Ends every worker and the zygote; no Run may be running.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` in a free worker, waiting for one in order of arrival, and
  // returns once the worker has reported: the response is then marked
  // sent with the worker's status. When the worker dies first, a line on
  // standard error names `script` and the signal, a new worker is asked
  // for, and the response becomes the 502 page if nothing had reached the
  // client (otherwise the connection fails: SocketError). A worker found
  // dead before it took the job is replaced and the job goes to another. Throws "PHP
  // engine stopping" after Close; answers 503 when kMaxWaitingScripts wait.
  void Run(const ScriptJobMessage& job, http::Connection& connection, http::Response& response,
           const std::string& script) EXCLUDES(mutex_);

  // The number of workers kept; more are asked for, or idle ones ended.
  void SetCount(std::size_t count) EXCLUDES(mutex_);
  std::size_t Count() const EXCLUDES(mutex_);
  // The pids of the workers now running (for tests).
  std::vector<pid_t> Pids() const EXCLUDES(mutex_);

  // Stops every running script: SIGTERM to its worker (the script ends
  // with the engine's time-out error and the worker is replaced), SIGKILL
  // to those still running after kScriptStopBound (their requests answer
  // 502). Returns at once.
  void InterruptScripts() EXCLUDES(mutex_);
  // For the program's exit: refuses every job not handed over yet and
  // interrupts the running ones; no worker is replaced any more. Returns
  // once none runs, or at `deadline`, when those still running are killed
  // (their requests end): true either way.
  bool CloseBy(std::chrono::steady_clock::time_point deadline) EXCLUDES(mutex_);

 private:
  struct Worker {
    pid_t pid = 0;
    platform::UniqueFd socket;
    bool busy = false;
    // The job it runs, counted from 1; a kill after the bound hits only
    // the job that was running when the stop was asked for.
    std::uint64_t job = 0;
  };

  // A Run waiting for a free worker, on its own stack: the worker is
  // handed to it directly (its pid set), in order of arrival, so that a
  // freed worker wakes one waiter only. Its fields are guarded by mutex_.
  struct Waiter {
    pid_t pid = 0;
    bool refused = false;
    platform::ConditionVariable ready;
  };

  void Supervise() EXCLUDES(mutex_);
  // A free worker goes to the first waiter, or joins the free ones: in
  // front when `warm` (it has just served), behind them when new.
  void GiveOrKeep(pid_t pid, bool warm) REQUIRES(mutex_);
  void RefuseWaiters() REQUIRES(mutex_);
  Worker* Acquire() EXCLUDES(mutex_);
  // After a report: back to the free ones, or retired.
  void Release(Worker& worker, bool retire) EXCLUDES(mutex_);
  // After its socket failed: waits (briefly) for the zygote's word of its
  // end and gives its wait status; -1 when none came.
  int Lost(Worker& worker) EXCLUDES(mutex_);
  void Retire(pid_t pid) REQUIRES(mutex_);
  void Replenish() REQUIRES(mutex_);
  void InterruptLocked() REQUIRES(mutex_);
  // The killer's loop.
  void KillLate() EXCLUDES(mutex_);

  const std::unique_ptr<Zygote> zygote_;

  // Guards every field below but the threads, and each worker's fields.
  mutable platform::Mutex mutex_;
  platform::ConditionVariable changed_;
  std::map<pid_t, Worker> workers_ GUARDED_BY(mutex_);
  std::deque<pid_t> idle_ GUARDED_BY(mutex_);
  std::deque<Waiter*> waiters_ GUARDED_BY(mutex_);
  // Wait statuses of busy workers that ended, until their Run takes them.
  std::map<pid_t, int> ended_ GUARDED_BY(mutex_);
  std::size_t target_ GUARDED_BY(mutex_) = 0;
  std::size_t asked_ GUARDED_BY(mutex_) = 0;  // asked of the zygote, not yet come
  std::uint64_t jobs_ GUARDED_BY(mutex_) = 0;
  bool closing_ GUARDED_BY(mutex_) = false;
  bool zygote_gone_ GUARDED_BY(mutex_) = false;
  bool ending_ GUARDED_BY(mutex_) = false;  // the destructor runs
  // Workers asked to stop their script: the job then running, and when
  // to kill the worker if it still runs that job.
  struct Stop {
    std::uint64_t job;
    std::chrono::steady_clock::time_point kill_at;
  };
  std::map<pid_t, Stop> stopping_ GUARDED_BY(mutex_);

  // Reads the zygote's messages.
  std::thread supervisor_;
  // Kills what a stop left running once the bound has passed.
  std::thread killer_;
};

}  // namespace larkspire::php
