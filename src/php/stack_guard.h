#pragma once
// The stack guard: what PHP 8.3 does when a recursion would overflow the C
// stack, for an engine that lacks it (8.2, both builds).
//
// A script recurses on the C stack only where the engine re-enters itself
// through zend_call_function: a callback, a magic method (a __toString
// that casts $this, say), a destructor; the calls of plain PHP functions
// do not grow it. This program defines zend_call_function itself and
// exports it, so that the engine's calls (resolved through the program
// first, as setitimer's: php/thread_cpu_timer.h) reach it. Once the calling
// thread's stack is in use beyond kGuardedStackBytes from its top (or
// within kStackReserveBytes of its end, on a smaller stack), it throws the
// engine's Error "Maximum call stack size of N bytes reached. Infinite
// recursion?" (N: the stack the limit allows), which a script may catch,
// and the engine's own function, called as always, returns at once as it
// does for any call made while an exception is pending. The check costs a
// comparison per re-entry and nothing on any other call.
//
// The limit is PHP 8.3's on a thread of the system's usual 8 MiB stack
// (its default takes the thread's own size), far below the engine
// threads' stacks: a runaway recursion stops after some ten thousand
// levels, before memory_limit would end it with a fatal error, and the
// rest of the stack stays for the engine's own recursion into nested data
// (php/engine_threads.h), which no guard watches.

#include <cstddef>

namespace larkspire::php {

inline constexpr std::size_t kGuardedStackBytes = std::size_t{8} << 20;
// Stack kept for the engine below the guard's limit on a stack smaller
// than kGuardedStackBytes: to unwind, report the error and run what it
// runs without re-entering.
inline constexpr std::size_t kStackReserveBytes = std::size_t{256} << 10;

// Keeps the definition in the program (a static library's member is only
// linked when something refers to it); does nothing else.
void LinkStackGuard();

}  // namespace larkspire::php
