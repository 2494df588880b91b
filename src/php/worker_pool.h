#pragma once
// The program's side of the worker processes (php/zygote.h,
// php/worker_process.h): it keeps as many workers of the site being served
// as are asked for (forking slowed down when they keep dying), takes what
// they give back (connections for the program's event loop, the lines of
// the request log), hands them the scripts the program's own listener
// read, answers 502 for a worker that died before its answer began, and
// stops them within a bound.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/connection.h"
#include "http/pending_answer.h"
#include "http/request.h"
#include "http/response.h"
#include "php/answered_pipe.h"
#include "php/script_job.h"
#include "php/served_site.h"
#include "php/worker_returns.h"
#include "php/zygote.h"
#include "platform/field_record.h"
#include "platform/mutex.h"
#include "platform/unique_fd.h"

namespace larkspire::php {

// How long a stopped script may take to end before its worker is killed.
inline constexpr std::chrono::seconds kScriptStopBound{5};
// How long every worker of the site must have been busy with its request
// before the program's own listener takes connections (a running script
// then never holds up a file or a listing).
inline constexpr std::chrono::milliseconds kWorkersHeldAfter{20};

class WorkerPool {
 public:
  // Takes the zygote, whose engine has started; `count` workers are kept
  // once a site is served.
  WorkerPool(std::unique_ptr<Zygote> zygote, std::size_t count);
  // Ends every worker and every zygote.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Serves `site` from now on, accepting on `listening` (the program's
  // listener's sockets): its workers are forked and kept until Unserve.
  // Returns the site's generation. Throws the system's failure.
  std::uint32_t Serve(ServedSite site, const std::vector<int>& listening, WorkerReturns returns)
      EXCLUDES(mutex_);
  // Starts the engine anew in a zygote of its own (Zygote::Spawn), with
  // `settings` (Zygote::StartEngine's record): the sites served from then
  // on have their workers forked from it, and share its opcode cache. The
  // zygote before forks only for the sites it already serves, and ends
  // once their workers have. Throws "PHP did not start with these
  // settings: <reason>" (the pool goes on as before), "PHP engine
  // stopping", or the system's failure.
  // Returns the new zygote's answer (Zygote::StartEngine).
  platform::FieldRecord Restart(const platform::FieldRecord& settings) EXCLUDES(mutex_);
  // No more workers are kept for the site; those running end by
  // themselves once they have served what they hold and its listening
  // sockets no longer listen.
  void Unserve(std::uint32_t generation) EXCLUDES(mutex_);
  // What the site's workers (every site's, without a generation) give back
  // is dropped from now on (their connections closed): the server it went
  // to is going. Once this returns, no call into those returns runs or
  // comes.
  void Forget(std::optional<std::uint32_t> generation) EXCLUDES(mutex_);
  // Hands a script the program read to a worker of the latest site,
  // without waiting for it to run, nor for room in the site's queue: the
  // first free one takes it, in order of arrival. What the queue has no
  // room for waits here, holding no thread, and one whose client has gone
  // by its turn is dropped (told to the request log as
  // http::kClientClosedStatus). The response is marked handed over.
  // Throws "PHP engine stopping" after CloseBy or without a site.
  void Hand(const ScriptJobMessage& job, http::Response& response) EXCLUDES(mutex_);

  // Whether the program's listener takes connections now: every worker of
  // the site has been busy for kWorkersHeldAfter (or none runs).
  bool ProgramAccepts() const;
  // Readable when ProgramAccepts may have turned true (an eventfd; the
  // reader drains it).
  int ProgramAcceptsWakes() const { return gate_wake_.Get(); }

  // The number of workers kept; more are asked for, or idle ones ended.
  void SetCount(std::size_t count) EXCLUDES(mutex_);
  std::size_t Count() const EXCLUDES(mutex_);
  // The limits every worker applies after each request, from the next.
  void SetLimits(const WorkerLimits& limits);
  // The pids of the workers now running, those ending included (for
  // tests).
  std::vector<pid_t> Pids() const EXCLUDES(mutex_);
  // False once the zygote has ended: no worker can be started any more;
  // `reason` says how it ended.
  bool Alive(std::string* reason = nullptr) const EXCLUDES(mutex_);

  // Stops every running script: SIGTERM to its worker (the script ends
  // with the engine's time-out error, and the worker ends after it),
  // SIGKILL to those still running the same request after kScriptStopBound
  // (answered 502). Returns at once.
  void InterruptScripts() EXCLUDES(mutex_);
  // For a profile switch, before the site served now is let go: the
  // scripts its workers run may go on for `grace`; a worker of that site
  // still running a script then gets SIGTERM with the grace (the script's
  // error names it), and SIGKILL kScriptStopBound later. Returns at once.
  void LetScriptsFinish(std::chrono::seconds grace) EXCLUDES(mutex_);
  // For the program's exit: no script is handed over any more, idle
  // workers end, the running ones are interrupted; returns once none runs,
  // or at `deadline`, when those still running are killed: true either way.
  bool CloseBy(std::chrono::steady_clock::time_point deadline) EXCLUDES(mutex_);

 private:
  struct WorkerProcess {
    std::uint32_t generation = 0;
    Zygote* zygote = nullptr;  // the one it was forked from
    // The worker's keeper socket (the program's copy of its in end).
    platform::UniqueFd keeper;
    std::chrono::steady_clock::time_point started;
    bool killed = false;  // the program ended it
  };
  // A script handed over that the site's queue had no room for: its
  // record and its own copies of the descriptors that go with it.
  struct WaitingJob {
    std::string bytes;
    std::unique_ptr<http::Connection> connection;  // the first descriptor
    std::vector<platform::UniqueFd> more_fds;      // the others (the body's file)
    http::Request request;                         // its method and target, for the log
  };
  // A site being served, or one whose workers still finish.
  struct ServedQueue {
    std::uint32_t generation = 0;
    Zygote* zygote = nullptr;  // the one its workers come from
    platform::UniqueFd program_end;
    // The request log's lines of its workers, while the log is on.
    AnsweredPipe told;
    WorkerReturns returns;
    // Scripts waiting for room in the queue, in order of arrival.
    std::deque<WaitingJob> waiting;
    bool served = true;
    std::size_t asked = 0;  // workers asked of the zygote, not yet come
    // When the scripts of the site's workers are stopped (LetScriptsFinish),
    // and the grace that ends then.
    std::chrono::steady_clock::time_point grace_end = std::chrono::steady_clock::time_point::max();
    std::chrono::seconds grace{0};
  };
  // How long the pool waits for a zygote's end, or the ends of workers it
  // killed, to be reported.
  static constexpr std::chrono::seconds kZygoteEndWait{2};
  struct Stop {
    std::int64_t request;
    std::chrono::steady_clock::time_point kill_at;
  };

  void Supervise() EXCLUDES(mutex_);
  // Each returns when its descriptor has nothing more now (TakeReturns
  // also after a bounded number of records).
  void TakeZygoteMessage(Zygote& zygote) EXCLUDES(mutex_);
  void TakeReturns(ServedQueue& queue) EXCLUDES(mutex_);
  // Hands the request log's lines gathered in the site's pipe on.
  void TakeTold(ServedQueue& queue) REQUIRES(mutex_);
  // Puts the scripts waiting for the queue into it while it has room,
  // dropping those whose client has gone.
  void SendWaiting(ServedQueue& queue) REQUIRES(mutex_);
  void LookAtGate();
  void Ended(pid_t pid, int status) REQUIRES(mutex_);
  void Replenish() REQUIRES(mutex_);
  std::size_t WorkersOf(std::uint32_t generation) const REQUIRES(mutex_);
  ServedQueue* QueueOf(std::uint32_t generation) REQUIRES(mutex_);
  void InterruptLocked() REQUIRES(mutex_);
  // Asks the script `pid` runs, if it runs one, to stop (with SIGTERM,
  // queued with `grace_seconds` when given: the grace of a switch), and
  // notes it for SIGKILL at `kill_at`.
  void StopScript(pid_t pid, std::optional<int> grace_seconds,
                  std::chrono::steady_clock::time_point kill_at) REQUIRES(mutex_);
  // Stops the scripts of the sites whose grace has ended.
  void StopAfterGrace(std::chrono::steady_clock::time_point now) REQUIRES(mutex_);
  void KillLate(std::chrono::steady_clock::time_point now) REQUIRES(mutex_);
  void ZygoteGone(Zygote& zygote) REQUIRES(mutex_);
  // Answers 502 for each worker of `zygote` (every one, without) whose
  // answer had not begun, as they die with it, and forgets them.
  void LoseWorkers(const Zygote* zygote) REQUIRES(mutex_);
  // Closes the zygotes before the latest that serve no site and have no
  // worker left; forgets those that have ended. True while one has yet to.
  bool RetireZygotes() REQUIRES(mutex_);
  Zygote& Latest() REQUIRES(mutex_) { return *zygotes_.back().zygote; }

  // Shared by every zygote and worker.
  const std::shared_ptr<WorkerBoard> board_;
  // Written by the pool's thread when the program's listener may take
  // connections.
  platform::UniqueFd gate_wake_;
  // Wakes the pool's thread: a change it must look at, or the end.
  platform::UniqueFd wake_;

  // Guards every field below but the thread.
  mutable platform::Mutex mutex_;
  platform::ConditionVariable changed_;
  // The zygotes, the one new sites' workers come from last; it is never
  // removed before the pool goes. Only the pool's thread removes others.
  struct ZygoteEntry {
    std::unique_ptr<Zygote> zygote;
    bool closed = false;  // told to end (no site, no worker left)
  };
  std::vector<ZygoteEntry> zygotes_ GUARDED_BY(mutex_);
  std::map<pid_t, WorkerProcess> workers_ GUARDED_BY(mutex_);
  // The sites served, the latest last, and those whose workers still live.
  std::vector<std::unique_ptr<ServedQueue>> queues_ GUARDED_BY(mutex_);
  std::uint32_t generation_ GUARDED_BY(mutex_) = 0;
  std::size_t target_ GUARDED_BY(mutex_) = 0;
  bool closing_ GUARDED_BY(mutex_) = false;
  bool ending_ GUARDED_BY(mutex_) = false;  // the destructor runs
  // How the latest zygote ended; empty while it lives.
  std::string zygote_gone_ GUARDED_BY(mutex_);
  // Workers asked to stop their script, and when to kill each if it still
  // runs that request.
  std::map<pid_t, Stop> stopping_ GUARDED_BY(mutex_);
  // Forking slowed down: the ends of workers that died soon after their
  // start or by a signal, in the last while; when the next may be forked;
  // the pause between forks meanwhile; whether the slowing was told.
  struct Death {
    std::chrono::steady_clock::time_point at;
    bool soon;  // within kShortLife of the worker's start
  };
  std::deque<Death> recent_deaths_ GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point next_fork_at_ GUARDED_BY(mutex_);
  std::chrono::milliseconds fork_pause_ GUARDED_BY(mutex_){0};
  bool slowing_told_ GUARDED_BY(mutex_) = false;

  // Reads the zygote's messages and the workers' returns, forks, kills
  // late scripts, wakes the program's listener.
  std::thread supervisor_;
};

}  // namespace larkspire::php
