#pragma once
// How a script on the thread-safe engine that runs out of C stack, or past
// the engine's hard memory limit, ends its own request instead of the
// process.
//
// Stack: the overflow guard (php/overflow_guard.h) sends a thread that
// faulted in its guard, inside the engine's own code while a request's
// bailout address is set, into RaiseOverflowError, which raises the
// engine's fatal error "Maximum call stack size of N bytes reached.
// Infinite recursion?": the engine unwinds to its bailout address and
// shuts the request down as after any fatal error (500 when nothing was
// sent; an answer already begun ends with the message). Faults elsewhere
// (this program's code, the C library) are not left there, and a thread
// that runs no request ends the process with its crash line, as before.
//
// Memory: the engine's allocator, past twice memory_limit inside one C
// call (print_r of deep data building its string), writes "Hard memory
// limit ... exhausted" and ends the process (_exit), calling the engine's
// zend_on_hard_exit hook first. The hook installed here reports the
// pending "Allowed memory size ... exhausted" error as the engine does at
// its next instruction and unwinds the request from the allocation, where
// earlier versions of the engine raised that error themselves.
//
// The thread's engine context is freed after such a request (the next
// request on the thread makes a fresh one): the engine was left at an
// instruction it did not choose, and nothing of its state is carried on.
//
// Debian's engine runs its scripts in worker processes, where a script
// that overflows ends its worker (502, and a new worker): it gets neither.

#include <cstddef>

struct _zend_executor_globals;

namespace larkspire::php {

struct EngineEntryPoints;

// Installs the guard's way out and the hard-exit hook for the loaded
// thread-safe engine `e`; the engine's code is found from its entry points.
void StartOverflowEscape(const EngineEntryPoints& e);
// Removes them (engine shutdown).
void StopOverflowEscape(const EngineEntryPoints& e);

// The calling thread runs one request of the engine, whose executor
// globals are `globals`, while this lives: only then may the thread be
// sent out of the engine. `Left()` tells, at its end, whether it was.
class EscapableRequest {
 public:
  explicit EscapableRequest(_zend_executor_globals* globals);
  ~EscapableRequest();
  EscapableRequest(const EscapableRequest&) = delete;
  EscapableRequest& operator=(const EscapableRequest&) = delete;

  // The request was sent out of the engine by either way.
  bool Left() const;

 private:
  _zend_executor_globals* outer_;
  std::size_t escapes_before_;
};

}  // namespace larkspire::php
