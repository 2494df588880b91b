#include "php/worker_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "handler/error_pages.h"
#include "http/errors.h"
#include "http/mime_types.h"
#include "http/pending_answer.h"
#include "platform/error_output.h"
#include "platform/error_text.h"
#include "platform/event_fd.h"
#include "platform/socket_messages.h"

namespace larkspire::php {

namespace {

using Clock = std::chrono::steady_clock;

// This many workers that die within kShortLife of their start, or this
// many deaths of any age, within kDeathWindow, slow the forking down; the
// pause doubles with each further death up to kLongestForkPause, and ends
// once none has died for kDeathWindow. (A single crash, or a few workers
// killed at once, are replaced at once.)
constexpr std::chrono::seconds kShortLife{1};
constexpr std::size_t kManyShortLives = 3;
constexpr std::size_t kManyDeaths = 5;
constexpr std::chrono::seconds kDeathWindow{10};
constexpr std::chrono::milliseconds kFirstForkPause{1000};
constexpr std::chrono::milliseconds kLongestForkPause{30000};
// How often the pool looks whether a zygote it told to end has.
constexpr std::chrono::milliseconds kRetiredZygoteLook{50};
constexpr const char* kCannotStart = "Cannot start the PHP workers.";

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

bool EndedBadly(int status) {
  return status < 0 || WIFSIGNALED(status) || WEXITSTATUS(status) != 0;
}

// Answers a connection whose worker died before its answer began: the 502
// page, as far as the socket takes it at once.
void AnswerBadGateway(platform::UniqueFd socket) {
  http::Connection connection(std::move(socket), "", 0, 0);
  http::Response response{std::string()};
  response.SetStatus(502);
  response.content_type = http::kGeneratedPageType;
  response.body = handler::kBadGatewayPage;
  try {
    http::PendingAnswer(response, false).WriteAvailable(connection);
  } catch (...) {
    // The client has gone too.
  }
}

}  // namespace

WorkerPool::WorkerPool(std::unique_ptr<Zygote> zygote, std::size_t count)
    : board_(zygote->SharedBoard()),
      gate_wake_(platform::NewEventFd(kCannotStart)),
      wake_(platform::NewEventFd(kCannotStart)) {
  {
    platform::MutexLock lock(mutex_);
    target_ = std::max<std::size_t>(count, 1);
    zygotes_.push_back({std::move(zygote)});
  }
  supervisor_ = std::thread([this] { Supervise(); });
}

WorkerPool::~WorkerPool() {
  {
    platform::MutexLock lock(mutex_);
    closing_ = true;
    ending_ = true;
    for (auto& [pid, worker] : workers_) ::kill(pid, SIGKILL);
  }
  platform::NotifyEventFd(wake_.Get());
  supervisor_.join();
  // Each zygote kills what is left, shuts its engine down and ends; all
  // are told before any is waited for.
  std::vector<ZygoteEntry> zygotes;
  {
    platform::MutexLock lock(mutex_);
    zygotes = std::move(zygotes_);
  }
  for (auto& entry : zygotes) entry.zygote->Close();
}

platform::FieldRecord WorkerPool::Restart(const platform::FieldRecord& settings) {
  Zygote* latest = nullptr;
  {
    platform::MutexLock lock(mutex_);
    if (closing_) throw std::runtime_error("PHP engine stopping");
    latest = &Latest();  // never removed while the pool lives
  }
  std::unique_ptr<Zygote> fresh = latest->Spawn();
  platform::FieldRecord answer;
  if (fresh->StartEngine(settings, answer) != Zygote::Outcome::kWorkers) {
    throw std::runtime_error("PHP did not start with these settings: " +
                             answer.Text("reason", "its start-up failed"));
  }
  platform::MutexLock lock(mutex_);
  if (closing_) throw std::runtime_error("PHP engine stopping");
  zygotes_.push_back({std::move(fresh)});
  platform::NotifyEventFd(wake_.Get());
  return answer;
}

std::uint32_t WorkerPool::Serve(ServedSite site, const std::vector<int>& listening,
                                WorkerReturns returns) {
  auto [program_end, workers_end] = platform::MessageSocketPair();
  platform::MutexLock lock(mutex_);
  if (closing_) return 0;
  site.generation = ++generation_;
  site.listening_count = listening.size();
  auto queue = std::make_unique<ServedQueue>();
  std::vector<int> fds = listening;
  fds.push_back(workers_end.Get());
  platform::UniqueFd told_end;
  if (site.log_requests) {
    std::tie(queue->told, told_end) = AnsweredPipe::Make();
    fds.push_back(told_end.Get());
  }
  // The program's standard error (or the pipe it reads): the workers
  // write the engine's messages where the program writes its own.
  fds.push_back(returns.error_output);
  Latest().ServeSite(EncodeServedSite(site), fds);
  queue->generation = site.generation;
  queue->zygote = &Latest();
  queue->program_end = std::move(program_end);
  queue->returns = std::move(returns);
  queues_.push_back(std::move(queue));
  Replenish();
  platform::NotifyEventFd(wake_.Get());
  return site.generation;
}

void WorkerPool::Unserve(std::uint32_t generation) {
  platform::MutexLock lock(mutex_);
  ServedQueue* queue = QueueOf(generation);
  if (queue == nullptr || !queue->served) return;
  queue->served = false;
  try {
    queue->zygote->StopServing(generation);
  } catch (const std::exception&) {
    // The zygote has gone: it forks nothing any more anyway.
  }
  platform::NotifyEventFd(wake_.Get());
}

void WorkerPool::Forget(std::optional<std::uint32_t> generation) {
  platform::MutexLock lock(mutex_);
  for (auto& queue : queues_) {
    if (generation && queue->generation != *generation) continue;
    // The lines of requests answered so far still reach the log.
    TakeTold(*queue);
    queue->returns = {};
  }
}

WorkerPool::ServedQueue* WorkerPool::QueueOf(std::uint32_t generation) {
  for (auto& queue : queues_) {
    if (queue->generation == generation) return queue.get();
  }
  return nullptr;
}

void WorkerPool::Hand(const ScriptJobMessage& job, http::Response& response) {
  platform::MutexLock lock(mutex_);
  ServedQueue* queue = nullptr;
  for (const auto& served : queues_) {
    if (served->served) queue = served.get();
  }
  if (closing_ || !zygote_gone_.empty() || queue == nullptr) {
    throw std::runtime_error("PHP engine stopping");
  }
  const std::string bytes = job.record.Bytes();
  // Behind those that wait already, in order of arrival.
  if (queue->waiting.empty() &&
      platform::TrySendMessage(queue->program_end.Get(), bytes, job.fds)) {
    response.handed_over = true;
    return;
  }
  WaitingJob waiting;
  waiting.bytes = bytes;
  std::vector<platform::UniqueFd> copies;
  for (const int fd : job.fds) {
    platform::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) throw std::runtime_error("PHP engine busy. " + platform::SystemErrorText(errno));
    copies.push_back(std::move(copy));
  }
  if (copies.empty()) throw std::runtime_error("Malformed record");
  waiting.request.peer_address = job.record.Text("peer_ip");
  waiting.request.peer_port = static_cast<std::uint16_t>(job.record.Number("connection_peer_port"));
  waiting.request.method = job.record.Text("method");
  waiting.request.uri = job.record.Text("uri");
  waiting.connection = std::make_unique<http::Connection>(
      std::move(copies.front()), waiting.request.peer_address, waiting.request.peer_port,
      static_cast<std::uint16_t>(job.record.Number("local_port")));
  copies.erase(copies.begin());
  waiting.more_fds = std::move(copies);
  queue->waiting.push_back(std::move(waiting));
  response.handed_over = true;
  // The pool's thread sends it once the queue has room.
  platform::NotifyEventFd(wake_.Get());
}

void WorkerPool::SendWaiting(ServedQueue& queue) {
  while (!queue.waiting.empty()) {
    WaitingJob& front = queue.waiting.front();
    if (front.connection->PeerGone()) {
      if (queue.returns.answered) {
        queue.returns.answered(*front.connection, front.request, http::kClientClosedStatus);
      }
      queue.waiting.pop_front();
      continue;
    }
    std::vector<int> fds{front.connection->Socket()};
    for (const auto& fd : front.more_fds) fds.push_back(fd.Get());
    try {
      if (!platform::TrySendMessage(queue.program_end.Get(), front.bytes, fds)) return;
    } catch (const std::exception&) {
      // The workers' end has gone: nothing takes it any more.
    }
    queue.waiting.pop_front();
  }
}

bool WorkerPool::ProgramAccepts() const { return board_->AllHeld(kWorkersHeldAfter, nullptr); }

void WorkerPool::Supervise() {
  while (true) {
    std::vector<pollfd> waiting;
    std::vector<ServedQueue*> queues;
    std::vector<ServedQueue*> told;  // whose log's pipe is waited on
    std::vector<Zygote*> zygotes;
    int timeout = -1;
    {
      platform::MutexLock lock(mutex_);
      if (ending_) {
        for (auto& queue : queues_) TakeTold(*queue);
        return;
      }
      waiting.push_back({wake_.Get(), POLLIN, 0});
      waiting.push_back({board_->Wakes(), POLLIN, 0});
      for (const auto& entry : zygotes_) {
        // A closed one is only waited for; the latest is not heard once gone.
        if (entry.closed || (entry.zygote.get() == &Latest() && !zygote_gone_.empty())) continue;
        waiting.push_back({entry.zygote->Socket(), POLLIN, 0});
        zygotes.push_back(entry.zygote.get());
      }
      for (auto& queue : queues_) {
        // Room in the queue is waited for while scripts wait for it.
        const short events = queue->waiting.empty() ? POLLIN : POLLIN | POLLOUT;
        waiting.push_back({queue->program_end.Get(), events, 0});
        queues.push_back(queue.get());
      }
      const auto now = Clock::now();
      std::optional<Clock::time_point> next;
      // A log's pipe that has become readable is read once its lines have
      // gathered; until then it is not waited on.
      for (auto& queue : queues_) {
        if (queue->told.Gathering()) {
          if (!next || queue->told.Due() < *next) next = queue->told.Due();
        } else if (queue->told.Get() >= 0) {
          told.push_back(queue.get());
          waiting.push_back({queue->told.Get(), POLLIN, 0});
        }
      }
      for (const auto& [pid, stop] : stopping_) {
        if (!next || stop.kill_at < *next) next = stop.kill_at;
      }
      for (const auto& queue : queues_) {
        if (queue->grace_end > now && (!next || queue->grace_end < *next)) next = queue->grace_end;
      }
      const bool short_of_workers =
          std::any_of(queues_.begin(), queues_.end(), [&](const auto& queue) REQUIRES(mutex_) {
            return queue->served && WorkersOf(queue->generation) + queue->asked < target_;
          });
      if (short_of_workers && !closing_ && next_fork_at_ > now &&
          (!next || next_fork_at_ < *next)) {
        next = next_fork_at_;
      }
      if (next) {
        timeout = static_cast<int>(std::max<long long>(
            0, std::chrono::ceil<std::chrono::milliseconds>(*next - now).count()));
      }
      // A zygote told to end is looked for again shortly.
      if (RetireZygotes()) {
        const int soon = static_cast<int>(kRetiredZygoteLook.count());
        timeout = timeout < 0 ? soon : std::min(timeout, soon);
      }
    }
    // While every worker is busy, the gate is looked at again as the
    // youngest request reaches the limit, and no worker's wake is needed
    // before then (under load a wake per request would cost a switch per
    // request). Otherwise the worker that turns busy with none free wakes
    // this thread.
    Clock::time_point gate_look = Clock::time_point::max();
    const bool held = board_->AllHeld(kWorkersHeldAfter, &gate_look);
    if (gate_look == Clock::time_point::max()) {
      board_->WakeTaken();
      // One that turned busy just before went unheard.
      if (!held) board_->AllHeld(kWorkersHeldAfter, &gate_look);
    }
    if (gate_look != Clock::time_point::max()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(gate_look - Clock::now()).count();
      const int gate_timeout = static_cast<int>(std::max<long long>(1, left));
      timeout = timeout < 0 ? gate_timeout : std::min(timeout, gate_timeout);
    }
    if (::poll(waiting.data(), waiting.size(), timeout) < 0 && errno != EINTR) continue;
    if (waiting[0].revents != 0) platform::DrainEventFd(wake_.Get());
    if (waiting[1].revents != 0) platform::DrainEventFd(board_->Wakes());
    LookAtGate();
    std::size_t next_fd = 2;
    for (Zygote* zygote : zygotes) {
      if (waiting[next_fd].revents != 0) TakeZygoteMessage(*zygote);
      ++next_fd;
    }
    for (std::size_t i = 0; i < queues.size(); ++i) {
      if ((waiting[next_fd + i].revents & ~POLLOUT) != 0) TakeReturns(*queues[i]);
    }
    next_fd += queues.size();
    platform::MutexLock lock(mutex_);
    const auto now = Clock::now();
    for (std::size_t i = 0; i < told.size(); ++i) {
      if (waiting[next_fd + i].revents != 0) told[i]->told.Readable(now);
    }
    for (auto& queue : queues_) {
      if (queue->told.Gathering() && queue->told.Due() <= now) TakeTold(*queue);
    }
    for (auto& queue : queues_) SendWaiting(*queue);
    StopAfterGrace(Clock::now());
    KillLate(Clock::now());
    Replenish();
    // Sites no longer served whose workers have all ended.
    std::erase_if(queues_, [this](const std::unique_ptr<ServedQueue>& queue) REQUIRES(mutex_) {
      if (queue->served || queue->asked > 0) return false;
      const bool gone = std::none_of(workers_.begin(), workers_.end(), [&](const auto& entry) {
        return entry.second.generation == queue->generation;
      });
      if (gone) TakeTold(*queue);
      return gone;
    });
    RetireZygotes();
    changed_.NotifyAll();
  }
}

bool WorkerPool::RetireZygotes() {
  bool waiting = false;
  for (auto entry = zygotes_.begin(); entry + 1 < zygotes_.end();) {
    Zygote* zygote = entry->zygote.get();
    const bool serves = std::any_of(queues_.begin(), queues_.end(),
                                    [&](const auto& queue) { return queue->zygote == zygote; });
    const bool forked = std::any_of(workers_.begin(), workers_.end(), [&](const auto& worker) {
      return worker.second.zygote == zygote;
    });
    if (serves || forked) {
      ++entry;
      continue;
    }
    if (!entry->closed) {
      zygote->Close();
      entry->closed = true;
    }
    // Reaped here (or already, when it died): its destructor then has
    // nothing to wait for.
    if (::waitpid(zygote->Pid(), nullptr, WNOHANG) != 0) {
      entry = zygotes_.erase(entry);
      continue;
    }
    waiting = true;
    ++entry;
  }
  return waiting;
}

void WorkerPool::LookAtGate() {
  if (board_->AllHeld(kWorkersHeldAfter, nullptr)) platform::NotifyEventFd(gate_wake_.Get());
}

void WorkerPool::TakeZygoteMessage(Zygote& zygote) {
  std::optional<platform::Message> message;
  try {
    message = platform::ReceiveMessage(zygote.Socket());
  } catch (const std::exception&) {
    message.reset();
  }
  platform::MutexLock lock(mutex_);
  if (!message) return ZygoteGone(zygote);
  const platform::FieldRecord record = platform::FieldRecord::FromBytes(message->bytes);
  const std::string op = record.Text("op");
  const auto pid = static_cast<pid_t>(record.Number("pid"));
  if (op == "worker" && !message->fds.empty()) {
    const auto generation = static_cast<std::uint32_t>(record.Number("generation"));
    ServedQueue* queue = QueueOf(generation);
    if (queue != nullptr && queue->asked > 0) --queue->asked;
    WorkerProcess& worker = workers_[pid];
    worker.generation = generation;
    worker.zygote = &zygote;
    worker.keeper = std::move(message->fds.front());
    worker.started = Clock::now();
    if (closing_ || queue == nullptr || !queue->served || WorkersOf(generation) > target_) {
      worker.killed = true;
      ::kill(pid, SIGUSR2);  // an idle worker ends at once
    }
  } else if (op == "ended") {
    Ended(pid, static_cast<int>(record.Number("status", -1)));
  }
}

void WorkerPool::Ended(pid_t pid, int status) {
  const auto found = workers_.find(pid);
  std::string script;
  bool begun = true;
  // A worker that ended by itself (exit status 0) was between requests,
  // whatever its slot still says.
  const bool busy = board_->BusyWith(pid, &script, &begun) && EndedBadly(status);
  board_->Forget(pid);
  stopping_.erase(pid);
  if (found == workers_.end()) return;
  WorkerProcess& worker = found->second;
  const auto now = Clock::now();
  if (busy) {
    platform::WriteErrorLine("larkspire: PHP worker " + std::to_string(pid) + " ended by " +
                             HowItEnded(status) + " while running " +
                             (script.empty() ? std::string("a request") : script));
    // The copy of the connection its script ran for, when it had one.
    bool closed = false;
    std::optional<platform::Message> kept;
    try {
      kept = platform::TryReceiveMessage(worker.keeper.Get(), closed);
    } catch (const std::exception&) {
      kept.reset();
    }
    if (kept && !kept->fds.empty() && !begun) AnswerBadGateway(std::move(kept->fds.front()));
  } else if (EndedBadly(status) && !worker.killed && !closing_) {
    platform::WriteErrorLine("larkspire: PHP worker " + std::to_string(pid) + " ended by " +
                             HowItEnded(status) + " between requests");
  }
  // Deaths that are not a worker's own end slow the forking down when they
  // come soon after the start or many at once.
  if (EndedBadly(status) && !worker.killed && !closing_) {
    recent_deaths_.push_back({now, now - worker.started < kShortLife});
    while (!recent_deaths_.empty() && now - recent_deaths_.front().at > kDeathWindow) {
      recent_deaths_.pop_front();
    }
    const auto short_lives =
        static_cast<std::size_t>(std::count_if(recent_deaths_.begin(), recent_deaths_.end(),
                                               [](const Death& death) { return death.soon; }));
    if (short_lives >= kManyShortLives || recent_deaths_.size() >= kManyDeaths) {
      fork_pause_ =
          fork_pause_.count() == 0 ? kFirstForkPause : std::min(fork_pause_ * 2, kLongestForkPause);
      next_fork_at_ = now + fork_pause_;
      if (!slowing_told_) {
        platform::WriteErrorLine(
            "larkspire: PHP workers keep ending soon after they start; new ones are started "
            "slowly (one after " +
            std::to_string(fork_pause_.count() / 1000) + " s, then less often) until they stay");
        slowing_told_ = true;
      }
    }
  }
  workers_.erase(found);
}

std::size_t WorkerPool::WorkersOf(std::uint32_t generation) const {
  return static_cast<std::size_t>(
      std::count_if(workers_.begin(), workers_.end(), [&](const auto& entry) {
        return entry.second.generation == generation && !entry.second.killed;
      }));
}

void WorkerPool::Replenish() {
  if (closing_ || !zygote_gone_.empty()) return;
  const auto now = Clock::now();
  if (!recent_deaths_.empty() && now - recent_deaths_.back().at > kDeathWindow) {
    recent_deaths_.clear();
    fork_pause_ = std::chrono::milliseconds(0);
    slowing_told_ = false;
  }
  for (auto& queue : queues_) {
    if (!queue->served) continue;
    while (WorkersOf(queue->generation) + queue->asked < target_) {
      if (fork_pause_.count() > 0) {
        if (now < next_fork_at_) return;
        next_fork_at_ = now + fork_pause_;
      }
      try {
        queue->zygote->RequestWorker(queue->generation);
      } catch (const std::exception&) {
        return;  // the zygote has gone; its socket says so
      }
      ++queue->asked;
      if (fork_pause_.count() > 0) return;  // one at a time while slowed down
    }
  }
}

void WorkerPool::ZygoteGone(Zygote& zygote) {
  // Its workers die with it; those that held a script's connection are
  // answered for.
  int status = -1;
  const auto deadline = Clock::now() + kZygoteEndWait;
  while (::waitpid(zygote.Pid(), &status, WNOHANG) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (&zygote != &Latest()) {
    // One started with earlier settings: only its own sites lose PHP; it
    // is forgotten with them (RetireZygotes).
    LoseWorkers(&zygote);
    for (auto& queue : queues_) {
      if (queue->zygote != &zygote) continue;
      queue->served = false;
      queue->asked = 0;
    }
    for (auto& entry : zygotes_) {
      if (entry.zygote.get() == &zygote) entry.closed = true;
    }
    return;
  }
  zygote_gone_ = "the PHP workers' parent process ended by " + HowItEnded(status);
  if (!closing_) {
    platform::WriteErrorLine("larkspire: " + zygote_gone_ +
                             "; PHP is off until larkspire is started again");
  }
  LoseWorkers(nullptr);
  closing_ = true;
}

void WorkerPool::LoseWorkers(const Zygote* zygote) {
  for (auto& [pid, worker] : workers_) {
    if (zygote != nullptr && worker.zygote != zygote) continue;
    std::string script;
    bool begun = true;
    if (!board_->BusyWith(pid, &script, &begun) || begun) continue;
    bool closed = false;
    try {
      auto kept = platform::TryReceiveMessage(worker.keeper.Get(), closed);
      if (kept && !kept->fds.empty()) AnswerBadGateway(std::move(kept->fds.front()));
    } catch (const std::exception&) {
    }
  }
  std::erase_if(workers_, [&](const auto& entry) REQUIRES(mutex_) {
    if (zygote != nullptr && entry.second.zygote != zygote) return false;
    board_->Forget(entry.first);
    stopping_.erase(entry.first);
    return true;
  });
}

void WorkerPool::TakeReturns(ServedQueue& queue) {
  // A bounded share at a time: returns that keep coming do not keep the
  // rest of the supervision waiting.
  constexpr int kReturnsAtOnce = 64;
  for (int taken = 0; taken < kReturnsAtOnce; ++taken) {
    bool closed = false;
    std::optional<platform::Message> message;
    try {
      message = platform::TryReceiveMessage(queue.program_end.Get(), closed);
    } catch (const std::exception&) {
      return;
    }
    if (!message) return;
    // Under the lock: Forget cannot let the server go while it is called.
    platform::MutexLock lock(mutex_);
    DeliverReturn(std::move(*message), queue.returns);
  }
}

void WorkerPool::TakeTold(ServedQueue& queue) {
  try {
    queue.told.Drain([&](std::string record) {
      DeliverReturn(platform::Message{std::move(record), {}}, queue.returns);
    });
  } catch (const std::exception&) {
    // No memory for the lines: they are lost, the requests are not.
  }
}

void WorkerPool::SetCount(std::size_t count) {
  platform::MutexLock lock(mutex_);
  target_ = std::max<std::size_t>(count, 1);
  // Workers beyond the count end (an idle one at once, a busy one after
  // its request).
  for (const auto& queue : queues_) {
    if (!queue->served) continue;
    std::size_t live = WorkersOf(queue->generation);
    for (auto& [pid, worker] : workers_) {
      if (live <= target_) break;
      if (worker.generation != queue->generation || worker.killed) continue;
      worker.killed = true;
      ::kill(pid, SIGUSR2);
      --live;
    }
  }
  Replenish();
  platform::NotifyEventFd(wake_.Get());
}

// The number wanted, which may differ from the number alive.
std::size_t WorkerPool::Count() const {
  platform::MutexLock lock(mutex_);
  return target_;
}

void WorkerPool::SetLimits(const WorkerLimits& limits) { board_->SetLimits(limits); }

std::vector<pid_t> WorkerPool::Pids() const {
  platform::MutexLock lock(mutex_);
  std::vector<pid_t> pids;
  for (const auto& [pid, worker] : workers_) pids.push_back(pid);
  return pids;
}

bool WorkerPool::Alive(std::string* reason) const {
  platform::MutexLock lock(mutex_);
  if (reason != nullptr) *reason = zygote_gone_;
  return zygote_gone_.empty();
}

}  // namespace larkspire::php
