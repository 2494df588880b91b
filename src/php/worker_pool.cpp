/*
 * Runs scripts in worker processes that a zygote process starts, keeping as many workers as the
 * target asks for. Run takes a worker from Acquire, sends it the job and waits for its report,
 * then gives it back through Release, or through Lost when the worker died. The supervisor thread
 * hears from the zygote of workers started and ended, while the killer thread ends scripts that
 * outstay a stop request. All three share the worker tables under mutex_ and wake one another
 * through changed_. Replenish, Retire, GiveOrKeep, RefuseWaiters and InterruptLocked expect the
 * caller to hold that mutex.
 */
#include "php/worker_pool.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "handler/error_pages.h"
#include "http/errors.h"
#include "http/mime_types.h"
#include "platform/error_output.h"
#include "platform/socket_messages.h"

namespace larkspire::php {

namespace {

// How long a Run whose worker's socket failed waits for the zygote's word
// of the worker's end.
constexpr std::chrono::seconds kEndReportWait{2};

// Bytes the connection has taken to send so far (acknowledged, and queued
// still); none when the system cannot tell.
std::optional<std::uint64_t> BytesTaken(int socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  // A kernel with a shorter tcp_info fills in less and says so in size; without this test the
  // untouched zero would pass for a real count.
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::nullopt;
  }
  int queued = 0;
  if (::ioctl(socket, SIOCOUTQ, &queued) != 0) return std::nullopt;
  // An acknowledgement moves bytes from the queue to the acknowledged count and leaves the sum
  // alone: 1000 acknowledged and 200 queued make 1200, as do 1200 and 0.
  return info.tcpi_bytes_acked + static_cast<std::uint64_t>(queued);
}

// "signal 9 (Killed)", "exit status 1", from a wait status.
std::string HowItEnded(int status) {
  // Lost returns -1 when no word of the worker's end arrived.
  if (status < 0) return "an unknown cause";
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    const char* name = ::strsignal(number);
    return "signal " + std::to_string(number) +
           (name != nullptr ? " (" + std::string(name) + ")" : "");
  }
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

WorkerPool::WorkerPool(std::unique_ptr<Zygote> zygote, std::size_t count)
    : zygote_(std::move(zygote)) {
  {
    platform::MutexLock lock(mutex_);
    target_ = std::max<std::size_t>(count, 1);
    Replenish();
  }
  // The threads start last, when the target is set and the first workers are asked for.
  supervisor_ = std::thread([this] { Supervise(); });
  killer_ = std::thread([this] { KillLate(); });
}

WorkerPool::~WorkerPool() {
  {
    platform::MutexLock lock(mutex_);
    closing_ = true;
    // Only ending_ stops the killer. closing_ alone leaves it running, so that scripts interrupted
    // by CloseBy still meet their time limit.
    ending_ = true;
    RefuseWaiters();
    for (auto& [pid, worker] : workers_) ::kill(pid, SIGKILL);
  }
  changed_.NotifyAll();
  // The zygote kills what is left, shuts the engine down and ends; its
  // messages end with it.
  zygote_->Close();
  supervisor_.join();
  killer_.join();
}

void WorkerPool::Supervise() {
  while (true) {
    std::optional<platform::Message> message;
    try {
      // Received without the mutex, since this blocks until the zygote speaks and would otherwise
      // hold up every Acquire and Release.
      message = platform::ReceiveMessage(zygote_->Socket());
    } catch (const std::exception&) {
      message.reset();
    }
    platform::MutexLock lock(mutex_);
    if (!message) {
      // Without the zygote no worker can be replaced, so the pool closes for good; zygote_gone_
      // also spares Lost a wait for a report that cannot come.
      zygote_gone_ = true;
      closing_ = true;
      RefuseWaiters();
      changed_.NotifyAll();
      return;
    }
    const platform::FieldRecord record = platform::FieldRecord::FromBytes(message->bytes);
    const std::string op = record.Text("op");
    const auto pid = static_cast<pid_t>(record.Number("pid"));
    if (op == "worker" && !message->fds.empty()) {
      if (asked_ > 0) --asked_;
      Worker& worker = workers_[pid];
      worker.pid = pid;
      worker.socket = std::move(message->fds.front());
      std::size_t live = workers_.size();
      // The target may have shrunk while workers were on their way: with 2 live, 2 asked for and a
      // new target of 2, the next arrival makes 3 and is retired at once.
      if (closing_ || live > target_) {
        Retire(pid);
      } else {
        GiveOrKeep(pid, /*warm=*/false);
      }
    } else if (op == "ended") {
      const auto found = workers_.find(pid);
      if (found != workers_.end()) {
        const int status = static_cast<int>(record.Number("status", -1));
        // The thread in Run still holds a reference to a busy worker, so its entry must stay. The
        // status is left in ended_ for Lost, which removes the worker.
        if (found->second.busy) {
          ended_[pid] = status;
        } else {
          // A free worker the program did not end (those it ends are gone
          // from workers_ by then).
          Retire(pid);
          if (!closing_) {
            platform::WriteErrorLine("larkspire: PHP worker " + std::to_string(pid) + " ended by " +
                                     HowItEnded(status) + " between requests");
          }
        }
      }
      Replenish();
    }
    changed_.NotifyAll();
  }
}

void WorkerPool::Replenish() {
  if (closing_) return;
  // Workers asked for but not yet arrived count too, or each call would ask for them again: a
  // target of 4 with 2 live and 1 asked for requests just 1.
  while (workers_.size() + asked_ < target_) {
    try {
      zygote_->RequestWorker();
    } catch (const std::exception&) {
      return;  // the zygote has gone; the supervisor hears of it
    }
    ++asked_;
  }
}

// Destroys the Worker, so no reference to it may be used afterwards. The pid is taken by value
// because callers pass one stored in the very entry being erased.
void WorkerPool::Retire(pid_t pid) {
  // Closing its socket ends an idle worker; the zygote then reports it.
  workers_.erase(pid);
  ended_.erase(pid);
  stopping_.erase(pid);
  for (auto at = idle_.begin(); at != idle_.end(); ++at) {
    if (*at == pid) {
      idle_.erase(at);
      break;
    }
  }
}

void WorkerPool::GiveOrKeep(pid_t pid, bool warm) {
  if (waiters_.empty()) {
    // The warmest first: a worker that has just served has its caches and
    // pages at hand; a new one waits behind the others.
    if (warm) {
      idle_.push_front(pid);
    } else {
      idle_.push_back(pid);
    }
    return;
  }
  Waiter* waiter = waiters_.front();
  waiters_.pop_front();
  Worker& worker = workers_.at(pid);
  // Marked busy under the same lock that picks it, before the waiter wakes, so nobody else can
  // take or retire it. The new job number sets this job apart from earlier ones on the same
  // worker.
  worker.busy = true;
  worker.job = ++jobs_;
  waiter->pid = pid;
  waiter->ready.NotifyOne();
}

// The waiters live on the stacks of threads inside Acquire; the list is emptied before the mutex
// is released, so no pointer outlasts its waiter.
void WorkerPool::RefuseWaiters() {
  for (Waiter* waiter : waiters_) {
    waiter->refused = true;
    waiter->ready.NotifyOne();
  }
  waiters_.clear();
}

// Returns a worker marked busy, or null when the queue of waiting scripts is full; throws once the
// pool is closing.
WorkerPool::Worker* WorkerPool::Acquire() {
  platform::MutexLock lock(mutex_);
  if (closing_) throw std::runtime_error("PHP engine stopping");
  if (!idle_.empty()) {
    const pid_t pid = idle_.front();
    idle_.pop_front();
    Worker& worker = workers_.at(pid);
    worker.busy = true;
    worker.job = ++jobs_;
    return &worker;
  }
  if (waiters_.size() >= kMaxWaitingScripts) return nullptr;
  Waiter waiter;
  waiters_.push_back(&waiter);
  while (waiter.pid == 0 && !waiter.refused) waiter.ready.Wait(mutex_);
  if (waiter.refused) throw std::runtime_error("PHP engine stopping");
  return &workers_.at(waiter.pid);
}

void WorkerPool::Release(Worker& worker, bool retire) {
  platform::MutexLock lock(mutex_);
  worker.busy = false;
  // Drops the pending stop along with the job, so the killer does not end a worker that finished
  // in time.
  const bool was_stopping = stopping_.erase(worker.pid) > 0;
  // A busy worker cannot be retired when the target shrinks; it goes here, once its job is over.
  if (retire || closing_ || workers_.size() > target_) {
    Retire(worker.pid);
    Replenish();
  } else {
    GiveOrKeep(worker.pid, /*warm=*/true);
  }
  // The killer and the exit's wait look at the workers being stopped.
  if (was_stopping || closing_) changed_.NotifyAll();
}

int WorkerPool::Lost(Worker& worker) {
  platform::MutexLock lock(mutex_);
  // Copied because Retire below destroys the worker.
  const pid_t pid = worker.pid;
  const auto deadline = std::chrono::steady_clock::now() + kEndReportWait;
  while (!ended_.contains(pid) && !zygote_gone_) {
    if (changed_.WaitUntil(mutex_, deadline) == std::cv_status::timeout) break;
  }
  const auto found = ended_.find(pid);
  const int status = found == ended_.end() ? -1 : found->second;
  if (found == ended_.end()) ::kill(pid, SIGKILL);  // cut off, but not ended
  Retire(pid);
  Replenish();
  changed_.NotifyAll();
  return status;
}

void WorkerPool::Run(const ScriptJobMessage& job, http::Connection& connection,
                     http::Response& response, const std::string& script) {
  const auto taken_before = BytesTaken(connection.Socket());
  Worker* worker = nullptr;
  bool handed_over = false;
  std::optional<platform::Message> report;
  // A worker that died while free (the kernel's out-of-memory killer) is
  // found out when the job cannot be sent; nothing ran, so another worker
  // takes the job.
  while (!handed_over) {
    worker = Acquire();
    if (worker == nullptr) {
      response.SetStatus(503);
      response.content_type = http::kGeneratedPageType;
      response.body = handler::kServiceUnavailablePage;
      return;
    }
    try {
      platform::SendMessage(worker->socket.Get(), job.record.Bytes(), job.fds);
      // Set between sending and receiving: a failed send lets another worker take the job, but
      // after this point the script may have run and must not run twice.
      handed_over = true;
      report = platform::ReceiveMessage(worker->socket.Get());
    } catch (const std::exception&) {
      report.reset();
    }
    if (!handed_over) {
      const pid_t pid = worker->pid;
      const int status = Lost(*worker);  // gone from the pool now
      platform::WriteErrorLine("larkspire: PHP worker " + std::to_string(pid) + " ended by " +
                               HowItEnded(status) + " between requests");
    }
  }
  if (report) {
    const platform::FieldRecord fields = platform::FieldRecord::FromBytes(report->bytes);
    // Given back before the throw below, so the worker returns to the pool even when the client
    // has gone. It must not be touched after this.
    Release(*worker, fields.Number("retire") != 0);
    if (fields.Number("written") == 0) throw http::PeerClosed();
    response.MarkSent(static_cast<int>(fields.Number("status", 200)));
    return;
  }
  const pid_t pid = worker->pid;
  const int status = Lost(*worker);
  platform::WriteErrorLine("larkspire: PHP worker " + std::to_string(pid) + " ended by " +
                           HowItEnded(status) + " while running " + script);
  const auto taken_after = BytesTaken(connection.Socket());
  // An error page can go out only if the worker sent nothing: 1200 before and after gives the 502,
  // 1350 after means part of an answer is out. A count that could not be read is treated as sent.
  if (!taken_before || !taken_after || *taken_after != *taken_before) {
    throw http::SocketError(0, "The script's worker ended in mid-answer");
  }
  response.SetStatus(502);
  response.content_type = http::kGeneratedPageType;
  response.body = handler::kBadGatewayPage;
}

// Surplus idle workers go from the back of the queue, where the coldest are; busy ones follow as
// Release gets them back. A count of 0 becomes 1.
void WorkerPool::SetCount(std::size_t count) {
  platform::MutexLock lock(mutex_);
  target_ = std::max<std::size_t>(count, 1);
  while (workers_.size() > target_ && !idle_.empty()) Retire(idle_.back());
  Replenish();
  changed_.NotifyAll();
}

// The number wanted, which may differ from the number alive.
std::size_t WorkerPool::Count() const {
  platform::MutexLock lock(mutex_);
  return target_;
}

std::vector<pid_t> WorkerPool::Pids() const {
  platform::MutexLock lock(mutex_);
  std::vector<pid_t> pids;
  for (const auto& [pid, worker] : workers_) pids.push_back(pid);
  return pids;
}

void WorkerPool::InterruptScripts() {
  platform::MutexLock lock(mutex_);
  InterruptLocked();
}

void WorkerPool::InterruptLocked() {
  const auto kill_at = std::chrono::steady_clock::now() + kScriptStopBound;
  for (auto& [pid, worker] : workers_) {
    // A worker already told to stop keeps its first deadline; repeated calls do not extend it.
    if (!worker.busy || stopping_.contains(pid)) continue;
    ::kill(pid, SIGTERM);
    stopping_[pid] = Stop{worker.job, kill_at};
  }
  changed_.NotifyAll();
}

// Waits for busy workers until the deadline, then kills those left and returns without waiting for
// their end.
bool WorkerPool::CloseBy(std::chrono::steady_clock::time_point deadline) {
  platform::MutexLock lock(mutex_);
  closing_ = true;
  RefuseWaiters();
  InterruptLocked();
  // Idle workers end at once: nothing more comes to them.
  while (!idle_.empty()) Retire(idle_.front());
  changed_.NotifyAll();
  const auto busy = [this]() REQUIRES(mutex_) {
    return std::any_of(workers_.begin(), workers_.end(),
                       [](const auto& entry) { return entry.second.busy; });
  };
  while (busy()) {
    if (changed_.WaitUntil(mutex_, deadline) != std::cv_status::timeout) continue;
    for (const auto& [pid, worker] : workers_) {
      if (worker.busy) ::kill(pid, SIGKILL);
    }
    break;
  }
  return true;
}

void WorkerPool::KillLate() {
  platform::MutexLock lock(mutex_);
  while (!ending_) {
    std::optional<std::chrono::steady_clock::time_point> next;
    const auto now = std::chrono::steady_clock::now();
    for (auto at = stopping_.begin(); at != stopping_.end();) {
      const auto worker = workers_.find(at->first);
      // The stop was meant for one job. If the worker is gone, free or on another job (stopped in
      // job 7, now in 8), the entry is stale and must not kill it.
      if (worker == workers_.end() || !worker->second.busy ||
          worker->second.job != at->second.job) {
        at = stopping_.erase(at);
        continue;
      }
      if (at->second.kill_at <= now) {
        ::kill(at->first, SIGKILL);
        at = stopping_.erase(at);
        continue;
      }
      // The earliest remaining deadline decides how long to sleep; with none, the thread sleeps
      // until changed_ is notified.
      if (!next || at->second.kill_at < *next) next = at->second.kill_at;
      ++at;
    }
    if (next) {
      changed_.WaitUntil(mutex_, *next);
    } else {
      changed_.Wait(mutex_);
    }
  }
}

}  // namespace larkspire::php
