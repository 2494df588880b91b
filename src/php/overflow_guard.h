#pragma once
// The overflow guard: a script that runs its thread's C stack out ends its
// own request, not the process.
//
// The stack guard (php/stack_guard.h) stops a recursion through the
// engine's re-entry long before the stack ends; the engine's own recursion
// in C (serialize, print_r, var_export, var_dump, comparisons, freeing
// nested data) has no such check in this engine version and runs on until
// the stack is gone. So the lowest kOverflowGuardBytes of a large work
// thread's stack (above the system's own guard page) are kept unreadable
// while it runs work for EngineThreads. A fault there arrives in the fault
// handler on the thread's alternate signal stack (php/engine_threads.cpp),
// which asks TakeOverflowFault:
//
// - when the faulting instruction is code that may be left (the engine's
//   own, with a bailout address set: OverflowEscape::may_leave) and at
//   least kOverflowEscapeBytes of the guard lie below the fault, the whole
//   guard is made usable and the handler returns into OverflowEscape::leave
//   instead of the faulting instruction, with the stack pointer just below
//   the fault: the thread then raises the engine's fatal error on the
//   guard's stack, and the engine unwinds its request as it does when
//   memory runs out (a longjmp to its bailout address, taken in ordinary
//   code, not in the handler);
// - when it is other code (the C library, a callback of this program, a
//   sanitizer's runtime), whose state the engine's unwinding would cross
//   and leave half-changed (a lock held, say), the guard opens by
//   kOverflowGuardStepBytes below the fault and the instruction runs again;
//   on x86-64 the nearest return address above it into code that may be
//   left (a word of the stack that points into that code just after a
//   call instruction) is diverted, so that once that code has ended as
//   usual, its return leads out (with the same check of room and bailout
//   as above, made at the fault); elsewhere the engine is left where it
//   faults next;
// - anything else (no room left, a fault while leaving, a fault below or
//   above the guard) is not the guard's: the handler writes the crash line
//   and the process ends, as before.
//
// The guard closes again once the unwinding is over (ArmOverflowGuard, at
// the latest when the work ends), so that a second overflow in the same
// request (its shutdown freeing the same nested data) is taken too, and
// opens for good when the thread ends, so that the system's cache of
// thread stacks never hands out a stack with a hole in it.

#include <cstddef>
#include <cstdint>

namespace larkspire::php {

inline constexpr std::size_t kOverflowGuardBytes = std::size_t{2} << 20;
// Stack the way out runs on: the engine's fatal error, its message
// formatted, written to the output and the log, and the longjmp.
inline constexpr std::size_t kOverflowEscapeBytes = std::size_t{512} << 10;
inline constexpr std::size_t kOverflowGuardStepBytes = std::size_t{256} << 10;
// A thread's stack must be this large to have a guard: a smaller one
// (a test's, a thread not sized for the engine) ends at the system's guard
// page, as before.
inline constexpr std::size_t kOverflowGuardedStackBytes = std::size_t{32} << 20;

// How a thread leaves the code that overflowed. Set once by the engine at
// its start; both are called on the overflowed thread, `may_leave` in the
// fault handler (so it may do only what a handler may: read memory), with
// the faulting instruction's address or a word of the stack that may be a
// return address: true only for code that may be left, which must be
// readable (the bytes before a return address are read to see a call).
struct OverflowEscape {
  bool (*may_leave)(std::uintptr_t instruction) = nullptr;
  // Must not return; runs with at least kOverflowEscapeBytes of stack.
  // `stack_bytes` is the stack the thread had above its guard.
  void (*leave)(std::size_t stack_bytes) = nullptr;
};
// Null `may_leave` leaves no code: every guard fault then ends the process.
void SetOverflowEscape(OverflowEscape escape);

// Closes the calling thread's guard when its stack is large enough: the
// first call makes it unreadable, later calls close what a fault opened.
// Call with no frame of the thread in the guard (before or after work).
void ArmOverflowGuard();

// For the fault handler, with its signal's record and context: true when
// the fault was the calling thread's guard and the thread goes on (with
// more stack, or into the way out); false when the fault is not the
// guard's to take.
bool TakeOverflowFault(const void* signal_info, void* context);

// How often the calling thread has been sent the way out, ever: a caller
// compares the count before and after its work.
std::size_t OverflowEscapes();

}  // namespace larkspire::php
