#include "php/zygote.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "php/engine.h"
#include "php/gateway.h"
#include "php/worker_process.h"
#include "platform/error_output.h"
#include "platform/error_text.h"
#include "platform/mutex.h"
#include "platform/socket_messages.h"

namespace larkspire::php {

namespace {

// How long the program waits for the zygote to end once told to.
constexpr std::chrono::seconds kZygoteEndWait{5};

std::size_t ThreadsOfProcess() {
  std::size_t count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(tasks);
  }
  return count;
}

// Ends this process when the one that forked it ends (SIGKILL), so that no
// helper outlives the program, whichever way it ended.
void DieWithParent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before prctl took effect, and then no signal would ever come; a
  // changed parent pid shows it.
  if (::getppid() != parent) ::_exit(0);
}

// The signals the helpers leave to the program: they are blocked here and
// never taken, but for SIGTERM in a worker (worker_process.cpp). A Ctrl-C
// at a terminal reaches the whole process group; the program alone decides.
void BlockProgramSignals(int also = 0) {
  // The mask is replaced, not added to, and fork passes it on: a worker's call without `also` thus
  // lifts the SIGCHLD block inherited from the zygote.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  if (also != 0) sigaddset(&blocked, also);
  ::pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
}

// Closes every descriptor but the standard ones and `kept`: the zygote
// holds none of what the program had open when it was forked (a desktop
// session's or a test harness's descriptors).
void CloseAllBut(std::vector<int> kept) {
  kept.push_back(STDIN_FILENO);
  kept.push_back(STDOUT_FILENO);
  kept.push_back(STDERR_FILENO);
  std::vector<int> open;
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd != own && std::find(kept.begin(), kept.end(), fd) == kept.end()) open.push_back(fd);
    }
    ::closedir(folder);
  }
  for (int fd : open) ::close(fd);
}

// A worker's start-up, first thing after its fork: it dies with the
// zygote, writes to a closed connection fail with EPIPE rather than kill
// it (sendfile(2) cannot say MSG_NOSIGNAL), the zygote's own signal
// settings are undone (SIGCHLD, which the zygote takes through a
// signalfd), only SIGTERM, SIGINT and SIGUSR2 stay blocked (the worker
// takes SIGTERM and SIGUSR2 on a thread of its own), and standard input and output read and
// write nothing; standard error stays the program's, for PHP's messages.
void StartWorkerProcess(pid_t zygote) {
  DieWithParent(zygote);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGCHLD, SIG_DFL);
  BlockProgramSignals(SIGUSR2);
  const platform::UniqueFd nothing(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (nothing) {
    ::dup2(nothing.Get(), STDIN_FILENO);
    ::dup2(nothing.Get(), STDOUT_FILENO);
  }
}

// The zygote's own state: single-threaded, so unguarded.
class ZygoteProcess {
 public:
  ZygoteProcess(platform::UniqueFd control, WorkerBoard& board)
      : control_(std::move(control)), board_(board) {}

  [[noreturn]] void Run() {
    CloseAllBut({control_.Get(), board_.Wakes()});
    BlockProgramSignals(SIGCHLD);
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    children_signal_ = platform::UniqueFd(::signalfd(-1, &child, SFD_NONBLOCK | SFD_CLOEXEC));
    while (true) {
      pollfd waiting[2] = {{control_.Get(), POLLIN, 0}, {children_signal_.Get(), POLLIN, 0}};
      if (::poll(waiting, 2, -1) < 0) {
        if (errno == EINTR) continue;
        End();
      }
      if (waiting[1].revents != 0) ReapWorkers();
      if (waiting[0].revents != 0) TakeMessage();
    }
  }

 private:
  void TakeMessage() {
    std::optional<platform::Message> message;
    try {
      message = platform::ReceiveMessage(control_.Get());
    } catch (const std::exception&) {
      End();
    }
    if (!message) End();  // the program has closed its end
    const platform::FieldRecord record = platform::FieldRecord::FromBytes(message->bytes);
    const std::string op = record.Text("op");
    if (op == "start") StartEngine(record);
    const auto generation = static_cast<std::uint32_t>(record.Number("generation"));
    if (op == "serve") sites_[generation] = {record, std::move(message->fds)};
    if (op == "unserve") sites_.erase(generation);
    if (op == "fork") ForkWorker(generation);
  }

  void Reply(const platform::FieldRecord& record, const std::vector<int>& fds = {}) {
    try {
      platform::SendMessage(control_.Get(), record.Bytes(), fds);
    } catch (const std::exception&) {
      End();  // the program has gone
    }
  }

  void StartEngine(const platform::FieldRecord& settings) {
    platform::FieldRecord answer;
    answer.Add("op", "started");
    const std::string library = settings.Text("library", kDefaultEngineLibrary);
    bool loaded = false;
    try {
      loaded = Engine::Process().LoadLibrary(library);
    } catch (const std::exception&) {
      // The program loads it itself and reports what it lacks.
    }
    if (!loaded || Engine::Process().ThreadSafe()) {
      answer.Add("mode", "in-process");
      Reply(answer);
      ::_exit(0);
    }
    gateway_ = std::make_unique<Gateway>(settings.Text("server_software"));
    gateway_->server_admin = settings.Text("server_admin", kDefaultServerAdmin);
    gateway_->ini_path = settings.Text("ini_path");
    gateway_->library_name = library;
    gateway_->start_settings = settings.Text("start_settings");
    gateway_->checked_settings = settings.Text("checked_settings");
    gateway_->Start(/*with_engine_threads=*/false);
    if (!gateway_->Active()) {
      answer.Add("mode", "failed");
      answer.Add("reason", gateway_->InactiveReason());
      Reply(answer);
      ::_exit(0);
    }
    answer.Add("mode", "workers");
    gateway_->DescribeEngine(answer);
    Reply(answer);
  }

  void ForkWorker(std::uint32_t generation) {
    const auto site = sites_.find(generation);
    if (!gateway_ || site == sites_.end()) return;
    std::pair<platform::UniqueFd, platform::UniqueFd> ends;
    try {
      ends = platform::MessageSocketPair();
    } catch (const std::exception& error) {
      platform::WriteErrorLine("larkspire: " + std::string(error.what()));
      return;
    }
    const pid_t zygote = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      platform::WriteErrorLine("larkspire: cannot start a PHP worker. " +
                               platform::SystemErrorText(errno));
      return;
    }
    if (pid == 0) {
      StartWorkerProcess(zygote);
      control_.Reset();
      children_signal_.Reset();
      // Only its own site's descriptors stay open.
      std::vector<platform::UniqueFd> fds = std::move(site->second.fds);
      const platform::FieldRecord record = site->second.record;
      sites_.clear();
      RunWorker(record, std::move(fds), std::move(ends.first), std::move(ends.second), *gateway_,
                board_);
    }
    workers_.insert(pid);
    platform::FieldRecord answer;
    answer.Add("op", "worker");
    answer.AddNumber("pid", pid);
    answer.AddNumber("generation", generation);
    Reply(answer, {ends.second.Get()});
  }

  void ReapWorkers() {
    // Emptied before the waitpid loop: a worker ending in between leaves a new signal and wakes
    // the poll again, at worst for nothing. Signals of one kind merge, so the number read says
    // nothing of how many ended; waitpid is asked until it has no more.
    signalfd_siginfo info[16];
    while (::read(children_signal_.Get(), info, sizeof info) > 0) {
    }
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      // Erased before the reply, as End must not signal a pid that waitpid has released and the
      // system may reuse. The report also goes out before any later fork, so the program hears of
      // the old end before a new worker with the same pid.
      workers_.erase(pid);
      platform::FieldRecord ended;
      ended.Add("op", "ended");
      ended.AddNumber("pid", pid);
      ended.AddNumber("status", status);
      Reply(ended);
    }
  }

  // Kills the workers left, shuts the engine down and ends.
  [[noreturn]] void End() {
    // All are killed before the first wait, so that they end side by side and not one after
    // another.
    for (pid_t pid : workers_) ::kill(pid, SIGKILL);
    for (pid_t pid : workers_) ::waitpid(pid, nullptr, 0);
    try {
      gateway_.reset();
    } catch (...) {
      // The process ends either way.
    }
    ::_exit(0);
  }

  platform::UniqueFd control_;
  platform::UniqueFd children_signal_;
  WorkerBoard& board_;
  std::unique_ptr<Gateway> gateway_;
  // The sites served, by generation, as the program sent them: their
  // records and descriptors.
  struct Site {
    platform::FieldRecord record;
    std::vector<platform::UniqueFd> fds;
  };
  std::map<std::uint32_t, Site> sites_;
  // Workers forked and not yet reaped.
  std::set<pid_t> workers_;
};

// Waits, at most kZygoteEndWait, for the child `pid` to end; kills it then.
void AwaitEnd(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kZygoteEndWait;
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The clean process: forked with the first zygote, it never loads the
// engine and has one thread, so that a copy of it can become a zygote at
// any time. Each request carries the new zygote's end of its socket; the
// answer is the new zygote's pid, or 0 and the errno.
//
// The copy is made with clone(2) and CLONE_PARENT: its parent is the
// program, as the first zygote's is, so that the program waits for it,
// learns how it ended and is the parent whose death ends it. (glibc's
// fork cannot say so; the copy's own threads' records are not used before
// it forks its workers with glibc's fork, which sets them right.)
[[noreturn]] void RunSource(platform::UniqueFd control, WorkerBoard& board, pid_t program) {
  CloseAllBut({control.Get(), board.Wakes()});
  BlockProgramSignals();
  while (true) {
    std::optional<platform::Message> message;
    try {
      message = platform::ReceiveMessage(control.Get());
    } catch (const std::exception&) {
      ::_exit(0);
    }
    if (!message) ::_exit(0);  // the program has closed its end
    platform::FieldRecord answer;
    answer.Add("op", "spawned");
    if (message->fds.empty()) {
      answer.AddNumber("pid", 0);
      answer.AddNumber("errno", EINVAL);
    } else {
      platform::UniqueFd zygote_end = std::move(message->fds.front());
      const long pid =
          ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
      if (pid == 0) {
        DieWithParent(program);
        control.Reset();
        ZygoteProcess(std::move(zygote_end), board).Run();
      }
      answer.AddNumber("pid", pid > 0 ? pid : 0);
      answer.AddNumber("errno", pid > 0 ? 0 : errno);
    }
    try {
      platform::SendMessage(control.Get(), answer.Bytes());
    } catch (const std::exception&) {
      ::_exit(0);
    }
  }
}

}  // namespace

// The program's end of the clean process.
class Zygote::Source {
 public:
  Source(platform::UniqueFd socket, pid_t pid) : socket_(std::move(socket)), pid_(pid) {}
  ~Source() {
    ::shutdown(socket_.Get(), SHUT_RDWR);
    AwaitEnd(pid_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // A new zygote on `zygote_end`; its pid.
  pid_t Spawn(int zygote_end) EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    platform::FieldRecord request;
    request.Add("op", "spawn");
    platform::SendMessage(socket_.Get(), request.Bytes(), {zygote_end});
    const auto message = platform::ReceiveMessage(socket_.Get());
    if (!message) throw std::runtime_error("Cannot start PHP anew. Its source process has ended.");
    const platform::FieldRecord answer = platform::FieldRecord::FromBytes(message->bytes);
    const auto pid = static_cast<pid_t>(answer.Number("pid"));
    if (pid <= 0) {
      throw std::runtime_error("Cannot start PHP anew. " +
                               platform::SystemErrorText(static_cast<int>(answer.Number("errno"))));
    }
    return pid;
  }

 private:
  // One request and its answer at a time on the socket.
  platform::Mutex mutex_;
  const platform::UniqueFd socket_ GUARDED_BY(mutex_);
  const pid_t pid_;
};

std::unique_ptr<Zygote> Zygote::Fork() {
  if (ThreadsOfProcess() > 1) throw std::runtime_error("The zygote must start before any thread");
  auto board = std::make_shared<WorkerBoard>();
  const pid_t parent = ::getpid();
  // The clean process first: it holds nothing of the zygote's. Without it
  // the engine cannot be started anew, but the first zygote serves.
  std::shared_ptr<Source> source;
  {
    auto [ours, theirs] = platform::MessageSocketPair();
    const pid_t pid = ::fork();
    if (pid == 0) {
      DieWithParent(parent);
      ours.Reset();
      RunSource(std::move(theirs), *board, parent);
    }
    if (pid > 0) source = std::make_shared<Source>(std::move(ours), pid);
  }
  auto [ours, theirs] = platform::MessageSocketPair();
  const pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error("Cannot start the zygote. " + platform::SystemErrorText(errno));
  if (pid == 0) {
    DieWithParent(parent);
    ours.Reset();
    ZygoteProcess(std::move(theirs), *board).Run();
  }
  return std::unique_ptr<Zygote>(
      new Zygote(std::move(ours), pid, std::move(board), std::move(source)));
}

std::unique_ptr<Zygote> Zygote::Spawn() const {
  if (!source_)
    throw std::runtime_error("Cannot start PHP anew. Its source process did not start.");
  auto [ours, theirs] = platform::MessageSocketPair();
  const pid_t pid = source_->Spawn(theirs.Get());
  return std::unique_ptr<Zygote>(new Zygote(std::move(ours), pid, board_, source_));
}

Zygote::~Zygote() {
  Close();
  AwaitEnd(pid_);
}

Zygote::Outcome Zygote::StartEngine(const platform::FieldRecord& settings,
                                    platform::FieldRecord& answer) {
  platform::FieldRecord start = settings;
  start.Add("op", "start");
  platform::SendMessage(socket_.Get(), start.Bytes());
  // Takes the next message as the answer, so nothing else may read the socket or have asked for a
  // worker yet. If the zygote closes without answering, `answer` stays as it was.
  auto message = platform::ReceiveMessage(socket_.Get());
  if (!message) return Outcome::kFailed;
  answer = platform::FieldRecord::FromBytes(std::move(message->bytes));
  const std::string mode = answer.Text("mode");
  if (mode == "workers") return Outcome::kWorkers;
  return mode == "in-process" ? Outcome::kInProcess : Outcome::kFailed;
}

void Zygote::ServeSite(const platform::FieldRecord& site, const std::vector<int>& fds) {
  platform::FieldRecord serve = site;
  serve.Add("op", "serve");
  platform::SendMessage(socket_.Get(), serve.Bytes(), fds);
}

void Zygote::StopServing(std::uint32_t generation) {
  platform::FieldRecord unserve;
  unserve.Add("op", "unserve");
  unserve.AddNumber("generation", generation);
  platform::SendMessage(socket_.Get(), unserve.Bytes());
}

void Zygote::RequestWorker(std::uint32_t generation) {
  platform::FieldRecord fork;
  fork.Add("op", "fork");
  fork.AddNumber("generation", generation);
  platform::SendMessage(socket_.Get(), fork.Bytes());
}

void Zygote::Close() {
  // Shut down, not closed: a thread blocked reading Socket() wakes up and the descriptor number
  // stays reserved until destruction. A second call, as from the destructor, does no harm.
  if (socket_) ::shutdown(socket_.Get(), SHUT_RDWR);
}

}  // namespace larkspire::php
