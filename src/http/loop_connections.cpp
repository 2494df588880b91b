// The connections the listener's event loop holds: heads read as their
// bytes arrive, answers written as their clients take them, lingering
// closes, each in its stage's list with its deadline; and those handed to
// the loop from outside (a worker process's, or a connection thread's
// rest).
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

#include "http/errors.h"
#include "http/lingering_close.h"
#include "http/listener_event_loop.h"

namespace larkspire::http {

namespace {

// The events watched on a connection whose head is being read: its next
// bytes or its close, for as long as they are there.
constexpr std::uint32_t kHeadEvents = EPOLLIN | EPOLLRDHUP;
// The most bytes the loop reads at once of a head.
constexpr std::size_t kHeadReadBytes = 16 * 1024;
// The events watched on a connection whose answer the loop writes, and on
// one closing with a lingering close.
constexpr std::uint32_t kWritingEvents = EPOLLOUT;
constexpr std::uint32_t kLingeringEvents = EPOLLIN | EPOLLRDHUP;

}  // namespace

void Listener::EventLoop::Adopt(std::unique_ptr<Connection> connection, std::string bytes_read) {
  const int socket = connection->Socket();
  // As an accepted connection is: blocking, with the idle limits on its
  // reads and writes (the loop reads its head without waiting all the same).
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
  SetSocketTimeout(socket, SO_RCVTIMEO, idle_timeout_);
  SetSocketTimeout(socket, SO_SNDTIMEO, idle_timeout_);
  auto open = std::make_unique<Open>();
  open->connection = std::move(connection);
  open->head = std::make_unique<HeadReader>(settings_.max_body_bytes);
  const std::size_t taken = open->head->Feed(bytes_read);
  if (open->head->Done()) open->past_head = bytes_read.substr(taken);
  platform::MutexLock lock(mutex_);
  if (stopping_) return;  // closed as it goes (after the unlock: declared first)
  Open* handle = open.get();
  connections_.emplace(handle, std::move(open));
  handed_over_.push_back(handle);
  loop_wakes_at_ = Clock::time_point::min();
  WakeLoop();
}

void Listener::EventLoop::AdoptAnswer(std::unique_ptr<Connection> connection, AnswerRest answer) {
  auto rest = std::make_unique<SessionRest>();
  rest->request = std::move(answer.request);
  rest->response.SetStatus(answer.status);
  rest->input_left_over = answer.linger;
  rest->told = answer.tell;
  // Nothing left to write: only the lingering close, or nothing at all.
  if (!answer.bytes.empty() || answer.file) {
    rest->answer.emplace(std::move(answer.bytes), std::move(answer.file), answer.file_offset,
                         answer.file_length);
  } else if (!answer.linger) {
    return;
  }
  auto open = std::make_unique<Open>();
  open->connection = std::move(connection);
  Open* handle = open.get();
  platform::MutexLock lock(mutex_);
  if (stopping_) return;
  connections_.emplace(handle, std::move(open));
  handle->served = true;  // as by a connection thread, until handed over
  if (!HandOver(handle, std::move(rest))) {
    auto closing = connections_.extract(handle);
    platform::MutexUnlock unlocked(mutex_);
    closing = {};
  }
}

auto Listener::EventLoop::Queue(Stage stage) -> std::list<Open*>& {
  switch (stage) {
    case Stage::kHead: return heads_;
    case Stage::kWriting: return writing_;
    case Stage::kLingering: break;
  }
  return lingering_;
}

void Listener::EventLoop::Enqueue(Open* open) {
  auto& queue = Queue(open->stage);
  open->queued_at = queue.insert(queue.end(), open);
  open->queued = true;
  if (open->stage != Stage::kHead || open->head_deadline == Clock::time_point::max()) return;
  // In the order of the header limits: an adopted connection may have
  // been accepted before the last ones.
  auto at = heads_by_start_.end();
  while (at != heads_by_start_.begin() && (*std::prev(at))->head_deadline > open->head_deadline)
    --at;
  open->started_at = heads_by_start_.insert(at, open);
}

void Listener::EventLoop::Dequeue(Open* open) {
  if (!open->queued) return;
  Queue(open->stage).erase(open->queued_at);
  if (open->stage == Stage::kHead && open->head_deadline != Clock::time_point::max()) {
    heads_by_start_.erase(open->started_at);
  }
  open->queued = false;
}

void Listener::EventLoop::AdmitHead(Open* open, std::vector<Open*>& ready) {
  open->stage = Stage::kHead;
  if (!open->head) open->head = std::make_unique<HeadReader>(settings_.max_body_bytes);
  open->deadline = Clock::now() + idle_timeout_;
  if (settings_.header_timeout.count() > 0) {
    open->head_deadline = open->connection->OpenedAt() + settings_.header_timeout;
  }
  if (!open->head->Done() && !ReadArrived(open)) {
    Close(open);
    return;
  }
  if (open->head->Done()) {
    HeadDone(open, ready);
    return;
  }
  Enqueue(open);
  if (!WatchOpen(open, kHeadEvents)) Close(open);
}

bool Listener::EventLoop::ReadArrived(Open* open) {
  char buffer[kHeadReadBytes];
  HeadReader& head = *open->head;
  bool arrived = false;
  while (!head.Done()) {
    ssize_t got = ::recv(open->connection->Socket(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      break;
    }
    if (got == 0) {
      head.EndOfInput();
      break;
    }
    arrived = true;
    const std::string_view bytes(buffer, static_cast<std::size_t>(got));
    const std::size_t taken = head.Feed(bytes);
    if (head.Done()) open->past_head.assign(bytes.substr(taken));
    if (static_cast<std::size_t>(got) < sizeof buffer) break;  // nothing more yet
  }
  // The idle limit counts from the last byte that came.
  if (arrived && open->queued && !head.Done()) Requeue(open, Clock::now() + idle_timeout_);
  return true;
}

void Listener::EventLoop::ReadHead(Open* open, std::vector<Open*>& ready) {
  if (!ReadArrived(open)) {
    Close(open);
  } else if (open->head->Done()) {
    HeadDone(open, ready);
  }
}

void Listener::EventLoop::HeadDone(Open* open, std::vector<Open*>& ready) {
  Dequeue(open);
  if (open->head->Status() != ReadStatus::kRejected) {
    // The connection thread reads the body blocking.
    Unwatch(open);
    ready.push_back(open);
    return;
  }
  open->head.reset();
  open->past_head.clear();
  BeginLingeringClose(*open->connection);
  open->stage = Stage::kLingering;
  open->deadline = Clock::now() + kLingerTime;
  Enqueue(open);
  if (!WatchOpen(open, kLingeringEvents)) Close(open);
}

void Listener::EventLoop::TakeHandedOver(std::vector<Open*>& ready) {
  std::vector<Open*> taken;
  {
    platform::MutexLock lock(mutex_);
    loop_wakes_at_ = Clock::time_point::min();  // awake: sees every hand-over
    taken.swap(handed_over_);
  }
  for (Open* open : taken) {
    if (open->stage == Stage::kHead) {
      AdmitHead(open, ready);
    } else {
      Enqueue(open);
    }
  }
}

void Listener::EventLoop::CloseExpired(Clock::time_point now) {
  for (auto* queue : {&heads_, &writing_, &lingering_}) {
    while (!queue->empty() && queue->front()->deadline <= now) Close(queue->front());
  }
  while (!heads_by_start_.empty() && heads_by_start_.front()->head_deadline <= now) {
    Close(heads_by_start_.front());
  }
}

void Listener::EventLoop::Finish(Open* open) {
  Connection& connection = *open->connection;
  bool done = false;
  try {
    if (open->stage == Stage::kWriting) {
      PendingAnswer& answer = *open->rest->answer;
      const std::uint64_t before = answer.Sent();
      if (!answer.WriteAvailable(connection)) {
        // The idle limit counts from the last byte the client took.
        if (answer.Sent() != before) Requeue(open, Clock::now() + idle_timeout_);
        return;
      }
      // Closed only once the system has sent what it holds: the bytes of a
      // closed connection may be reset away when sockets run short of
      // memory (thousands of large answers at once).
      if (!open->draining && connection.HasUnsentOutput()) {
        connection.DrainBeforeWritable();
        open->draining = true;
        return;
      }
      if (!AnswerWritten(connection, *open->rest, settings_)) {
        done = true;
      } else {
        open->rest.reset();
        BeginLingeringClose(connection);
        Dequeue(open);
        open->stage = Stage::kLingering;
        open->deadline = Clock::now() + kLingerTime;
        Enqueue(open);
        done = !WatchOpen(open, kLingeringEvents);
      }
    } else {
      done = DiscardArrived(connection, open->discarded);
    }
  } catch (...) {
    done = true;  // the connection failed, or the file went: it ends here
  }
  if (done) Close(open);
}

void Listener::EventLoop::Requeue(Open* open, Clock::time_point deadline) {
  auto& queue = Queue(open->stage);
  queue.splice(queue.end(), queue, open->queued_at);
  open->deadline = deadline;
}

void Listener::EventLoop::Close(Open* open) {
  Dequeue(open);
  Unwatch(open);
  std::unique_ptr<Open> closing;
  {
    platform::MutexLock lock(mutex_);
    auto node = connections_.extract(open);
    if (!node.empty()) closing = std::move(node.mapped());
  }
}

bool Listener::EventLoop::HandOver(Open* open, std::unique_ptr<SessionRest> rest) {
  if (stopping_) return false;
  const bool writing = rest->answer.has_value();
  open->stage = writing ? Stage::kWriting : Stage::kLingering;
  open->deadline = Clock::now() + (writing ? idle_timeout_ : kLingerTime);
  if (!writing) BeginLingeringClose(*open->connection);
  open->rest = std::move(rest);
  // Watched while the lock is held, so that the loop cannot see its
  // event before it has taken the entry.
  if (!WatchOpen(open, writing ? kWritingEvents : kLingeringEvents)) return false;
  open->served = false;
  handed_over_.push_back(open);
  WakeLoopBefore(open->deadline);
  return true;
}

}  // namespace larkspire::http
