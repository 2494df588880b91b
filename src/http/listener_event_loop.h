#pragma once
// The event loop of an active listener (listener.cpp says how it works):
// accepting, the loop itself and handing ready connections to the
// connection threads are in listener.cpp; the connections the loop holds
// (heads being read, answers being finished, lingering closes, and those
// handed to it from outside) in loop_connections.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/accept_gate.h"
#include "http/connection.h"
#include "http/connection_threads.h"
#include "http/head_reader.h"
#include "http/listener.h"
#include "http/listening_sockets.h"
#include "http/pending_answer.h"
#include "http/session.h"
#include "platform/mutex.h"
#include "platform/unique_fd.h"

namespace larkspire::http {

class Listener::EventLoop {
 public:
  EventLoop(const std::vector<Binding>& bindings, int listen_queue,
            std::chrono::milliseconds idle_timeout, SessionSettings settings, AcceptGate gate,
            std::size_t thread_stack_bytes);

  ~EventLoop() { Stop(); }

  const std::vector<std::uint16_t>& Ports() const { return listening_.Ports(); }

  std::vector<int> SocketDescriptors() const;

  void Retire() EXCLUDES(mutex_);

  void StopAccepting() EXCLUDES(mutex_);

  void Adopt(std::unique_ptr<Connection> connection, std::string bytes_read) EXCLUDES(mutex_);

  void AdoptAnswer(std::unique_ptr<Connection> connection, AnswerRest answer) EXCLUDES(mutex_);

  bool Finished() const EXCLUDES(mutex_);

  std::size_t ConnectionCount() const EXCLUDES(mutex_);

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint64_t kWakeTag = ~std::uint64_t{0};
  static constexpr std::uint64_t kGateTag = ~std::uint64_t{1};

  // What the event loop does with a connection it holds.
  enum class Stage {
    kHead,       // its head is read as it arrives
    kWriting,    // its answer is written as the socket takes it
    kLingering,  // drops what the client still sends, then closes
  };

  // An open connection, from accept() until it is closed. `served` is
  // guarded by the listener's mutex_ (which a nested record cannot name to
  // the analysis); the connection is set before the entry is shared. The
  // other fields belong to whoever holds the entry: a connection thread
  // while it is served, else the event loop (a thread sets them before it
  // hands the entry over).
  struct Open final : ReadyConnection {
    std::unique_ptr<Connection> connection;
    Clock::time_point deadline;            // closed then unless it has moved on
    std::list<Open*>::iterator queued_at;  // in the loop's list of its stage
    bool queued = false;                   // in that list
    bool watched = false;                  // in the epoll set
    bool served = false;                   // in the ready queue, or a connection thread has it
    Stage stage = Stage::kHead;
    // Of a head being read: the reader, the bytes read past its end, and
    // the header limit (in heads_by_start_).
    std::unique_ptr<HeadReader> head;
    std::string past_head;
    Clock::time_point head_deadline = Clock::time_point::max();
    std::list<Open*>::iterator started_at;
    std::unique_ptr<SessionRest> rest;  // what is left once its thread let go
    std::size_t discarded = 0;          // bytes dropped while lingering
    bool draining = false;              // its answer is out, not yet sent by the system
  };

  const std::vector<ListeningSocket>& Sockets() const { return listening_.All(); }

  // Adds `fd` to the epoll set (`operation` EPOLL_CTL_ADD) or changes what
  // is watched on it (EPOLL_CTL_MOD): `events`, reported with `tag`. False
  // when the system refuses, with errno saying why.
  bool Watch(int operation, int fd, std::uint32_t events, std::uint64_t tag) const;

  // Watches `events` on a connection the loop holds, tagged with itself.
  bool WatchOpen(Open* open, std::uint32_t events) const;

  void Unwatch(Open* open) const;

  // The loop's list of the connections in `stage`, each closed at its
  // deadline; the deadlines of one list come in the order of the list.
  std::list<Open*>& Queue(Stage stage);

  void Enqueue(Open* open);

  void Dequeue(Open* open);

  void RunLoop() EXCLUDES(mutex_);

  // Milliseconds epoll_wait may sleep: until the first deadline of a
  // connection the loop holds, the end of a pause of accepting, or the next
  // look at the connection threads while any runs or a connection waits
  // for one; -1 for no limit.
  int LoopTimeout(Clock::time_point last_look) EXCLUDES(mutex_);

  // One connection from the listen queue of `listening`, or null: none
  // waits (false in `failed`), the accept gate is closed (`gated` set:
  // the loop then stops watching the queues), or accepting failed for want
  // of descriptors or memory (true in `failed`). Retire's taking of the
  // queues passes the gate by (`through_gate` false): the queue is dropped
  // once the socket stops listening.
  std::unique_ptr<Open> AcceptOne(const ListeningSocket& listening, bool& failed,
                                  bool through_gate = true) EXCLUDES(mutex_);

  void AcceptAll(const ListeningSocket& listening, std::vector<Open*>& ready) EXCLUDES(mutex_);

  // Takes every connection the listen queues hold (Retire), for the loop
  // to read their heads.
  void TakeQueued() EXCLUDES(mutex_);

  // A connection new to the loop (accepted, or handed over by Retire or
  // Adopt) begins the head stage: what has arrived is read at once, and
  // the rest as it arrives.
  void AdmitHead(Open* open, std::vector<Open*>& ready) EXCLUDES(mutex_);

  // Reads what has arrived of a head into its reader, without waiting;
  // false when the connection has failed. Bytes past the head's end are
  // kept for the body.
  bool ReadArrived(Open* open);

  // The socket of a connection whose head is being read is readable.
  void ReadHead(Open* open, std::vector<Open*>& ready) EXCLUDES(mutex_);

  // A head read whole (or found wrong) goes to the connection threads,
  // which answer it; one that is to be closed without an answer ends here
  // with a lingering close.
  void HeadDone(Open* open, std::vector<Open*>& ready) EXCLUDES(mutex_);

  // Wakes the event loop: to take what was handed over, or to end.
  void WakeLoop() const;

  // After a hand-over: wakes the loop when it sleeps past `deadline`, the
  // earliest of what was handed over (its deadlines count from then on).
  void WakeLoopBefore(Clock::time_point deadline) REQUIRES(mutex_);

  // Watches the listen queues, or stops watching them, as accepting is
  // paused (after a failure), the gate closed or the listener retiring.
  void UpdateListening() REQUIRES(mutex_);

  // Accepting resumes once its pause has passed, and a closed gate without
  // a descriptor to wake the loop is asked again.
  void ResumeAccepting(Clock::time_point now) EXCLUDES(mutex_);

  // Connections handed over (by Retire and Adopt, to read their heads;
  // answers to finish, by connection threads): now the loop's.
  void TakeHandedOver(std::vector<Open*>& ready) EXCLUDES(mutex_);

  // Closes the connections whose deadline has passed.
  void CloseExpired(Clock::time_point now) EXCLUDES(mutex_);

  // Goes on with a connection the loop finishes, whose socket is ready:
  // writes what it takes of the answer, then closes, lingering when the
  // client sent more than was read.
  void Finish(Open* open) EXCLUDES(mutex_);

  // Moves a connection to the end of its stage's list with a new deadline.
  void Requeue(Open* open, Clock::time_point deadline);

  // Closes a connection the loop holds. Out of the epoll set first: a
  // descriptor another process shares would keep it there.
  void Close(Open* open) EXCLUDES(mutex_);

  // Hands ready connections to the connection threads.
  void Dispatch(const std::vector<Open*>& ready) EXCLUDES(mutex_);

  // On a connection thread: serves a connection whose head is read, then
  // hands what is left to the loop, or closes it.
  void Serve(Open& open) EXCLUDES(mutex_);

  // Gives a connection whose rest would only wait for the client to the
  // event loop; false when it is to be closed now instead (the listener
  // stops, or the loop cannot watch it).
  bool HandOver(Open* open, std::unique_ptr<SessionRest> rest) REQUIRES(mutex_);

  // Stops accepting, closes every connection not being served, aborts the
  // others and waits until every connection thread has ended.
  void Stop() EXCLUDES(mutex_);

  std::chrono::milliseconds idle_timeout_;
  SessionSettings settings_;
  const AcceptGate gate_;
  const ListeningSockets listening_;
  platform::UniqueFd epoll_;
  platform::UniqueFd wake_;
  std::thread loop_;
  // Event loop only: connections whose heads are read, the one that sent
  // last at the end, and the same in the order of their header limits;
  // those whose answers it writes, the one the client took from last at the
  // end; those closing with a lingering close.
  std::list<Open*> heads_;
  std::list<Open*> heads_by_start_;
  std::list<Open*> writing_;
  std::list<Open*> lingering_;

  // What the event loop, the connection threads and the threads that hand
  // connections over share: the fields below that name it, and
  // Open::served.
  mutable platform::Mutex mutex_;
  // Every open connection, owned here until it is closed, so that Stop()
  // can close or abort it.
  std::unordered_map<Open*, std::unique_ptr<Open>> connections_ GUARDED_BY(mutex_);
  // Connections handed to the loop (taken by Retire, adopted, or handed
  // back with their rest), not yet in the loop's lists.
  std::vector<Open*> handed_over_ GUARDED_BY(mutex_);
  // When the loop wakes next: min while it is awake (it sees every
  // hand-over), max when it sleeps without a deadline.
  Clock::time_point loop_wakes_at_ GUARDED_BY(mutex_) = Clock::time_point::min();
  bool listening_watched_ GUARDED_BY(mutex_) = true;  // the loop watches the listen queues
  bool paused_ GUARDED_BY(mutex_) = false;            // accepting paused after a failure
  // The accept gate was found closed; cleared when its descriptor wakes the
  // loop (or, without one, at resume_at_).
  bool gated_ GUARDED_BY(mutex_) = false;
  Clock::time_point resume_at_ GUARDED_BY(mutex_);  // when accepting resumes
  bool stopping_ GUARDED_BY(mutex_) = false;
  // Retire() or StopAccepting() has stopped accepting.
  bool retiring_ GUARDED_BY(mutex_) = false;

  // The pool the ready connections go to; last, so that it is made once
  // everything it calls back into is.
  ConnectionThreads threads_;
};

}  // namespace larkspire::http
