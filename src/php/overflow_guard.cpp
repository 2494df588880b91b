#include "php/overflow_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "php/thread_stack.h"

namespace larkspire::php {

namespace {

// Set once by the engine's start, read by the fault handler of any thread.
std::atomic<bool (*)(std::uintptr_t)> g_may_leave{nullptr};
std::atomic<void (*)(std::size_t)> g_leave{nullptr};

// The calling thread's guard, read by its fault handler: a plain record
// (constant initialisation, nothing to destroy), so that the handler's
// read is a load and never the first use of a thread-local object.
struct GuardState {
  std::uintptr_t low = 0;     // the guard's lowest address; 0: no guard
  std::uintptr_t high = 0;    // just past its highest
  std::uintptr_t closed = 0;  // the part [low, closed) is unreadable
  std::uintptr_t page = 0;    // the system's page size
  bool leaving = false;       // sent the way out since the guard closed
  bool diverted = false;      // a return into the engine leads out
  std::size_t escapes = 0;    // times sent the way out, ever
};
thread_local GuardState t_guard;

// Opens the guard for good when the thread ends; made at the first arming.
class GuardRelease {
 public:
  bool made = false;
  GuardRelease() = default;
  GuardRelease(const GuardRelease&) = delete;
  GuardRelease& operator=(const GuardRelease&) = delete;
  ~GuardRelease() {
    if (t_guard.closed > t_guard.low) {
      ::mprotect(reinterpret_cast<void*>(t_guard.low), t_guard.closed - t_guard.low,
                 PROT_READ | PROT_WRITE);
    }
    t_guard = GuardState{};
  }
};
thread_local GuardRelease t_guard_release;

std::uintptr_t PageSize() { return static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)); }

// The stack the way out runs on and the function it runs: what the thread
// returns into from the handler. It takes no arguments (nothing but the
// instruction and stack pointers is changed); the stack it had above the
// guard is worked out here again.
[[noreturn]] void LeaveOverflow() {
  const ThreadStack& stack = CurrentThreadStack();
  const std::size_t above_guard = stack.low + stack.size - t_guard.high;
  if (auto leave = g_leave.load()) leave(above_guard);
  std::abort();  // the way out returned: nothing sound is left to do
}

// Where a return into the engine that was diverted leads (x86-64): it
// comes as after a return, the stack 16-byte aligned, and calls
// LeaveAfterReturn as a call would.
extern "C" [[noreturn]] void LarkspireLeaveAfterReturn();
#if defined(__x86_64__)
asm(R"(
  .pushsection .text
  .p2align 4
  .type larkspire_overflow_diverted_return,@function
larkspire_overflow_diverted_return:
  andq $-16, %rsp
  call LarkspireLeaveAfterReturn
  ud2
  .size larkspire_overflow_diverted_return, .-larkspire_overflow_diverted_return
  .popsection
)");
extern "C" void larkspire_overflow_diverted_return();  // NOLINT(readability-identifier-naming)

// Whether the code just before `address` is a call whose return address it
// is: call rel32, call through memory at rip+disp32, call through a
// register (with or without a REX prefix).
bool FollowsACall(std::uintptr_t address, std::uintptr_t code_low) {
  if (address < code_low + 6) return false;
  const auto* code = reinterpret_cast<const unsigned char*>(address);
  if (code[-5] == 0xe8) return true;
  if (code[-6] == 0xff && code[-5] == 0x15) return true;
  if (code[-2] == 0xff && (code[-1] & 0xf8) == 0xd0) return true;
  return code[-3] >= 0x40 && code[-3] <= 0x4f && code[-2] == 0xff && (code[-1] & 0xf8) == 0xd0;
}

// How far up the stack a return address is looked for.
constexpr std::uintptr_t kReturnSearchBytes = 16 << 10;

// The nearest slot at or above `stack` that holds a return address into
// code that may be left, or null. Not watched by the address sanitizer: the
// words read are other frames' (their guard zones among them), and the one
// Divert writes is a return address.
__attribute__((no_sanitize("address"))) std::uintptr_t* FindReturnIntoLeavable(
    std::uintptr_t stack, bool (*may_leave)(std::uintptr_t)) {
  const ThreadStack& thread_stack = CurrentThreadStack();
  const std::uintptr_t top = thread_stack.low + thread_stack.size;
  auto* slot = reinterpret_cast<std::uintptr_t*>(stack & ~std::uintptr_t{7});
  for (; reinterpret_cast<std::uintptr_t>(slot) < std::min(top, stack + kReturnSearchBytes);
       ++slot) {
    const std::uintptr_t value = *slot;
    if (may_leave(value) && may_leave(value - 6) && FollowsACall(value, value - 6)) return slot;
  }
  return nullptr;
}

__attribute__((no_sanitize("address"))) void Divert(std::uintptr_t* slot) {
  *slot = reinterpret_cast<std::uintptr_t>(&larkspire_overflow_diverted_return);
}
#endif

// Sends the thread of `context` into LeaveOverflow with its stack pointer
// below `deepest`, as after a call. False where the machine is not known.
bool SendIntoLeave(void* context, std::uintptr_t deepest) {
  auto* machine = static_cast<ucontext_t*>(context);
  // Below the faulting frame's red zone, 16-byte aligned as at a call.
  std::uintptr_t stack = (deepest - 256) & ~std::uintptr_t{15};
#if defined(__x86_64__)
  stack -= sizeof(std::uintptr_t);  // the return address a call pushes
  *reinterpret_cast<std::uintptr_t*>(stack) = 0;
  machine->uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(stack);
  machine->uc_mcontext.gregs[REG_RIP] =
      static_cast<greg_t>(reinterpret_cast<std::uintptr_t>(&LeaveOverflow));
  return true;
#elif defined(__aarch64__)
  machine->uc_mcontext.sp = stack;
  machine->uc_mcontext.regs[30] = 0;  // the link register: nowhere to return to
  machine->uc_mcontext.pc = reinterpret_cast<std::uintptr_t>(&LeaveOverflow);
  return true;
#else
  (void)machine;
  (void)stack;
  return false;
#endif
}

std::uintptr_t InstructionOf(const void* context) {
  const auto* machine = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(machine->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return machine->uc_mcontext.pc;
#else
  (void)machine;
  return 0;
#endif
}

std::uintptr_t StackPointerOf(const void* context) {
  const auto* machine = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(machine->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  return machine->uc_mcontext.sp;
#else
  (void)machine;
  return 0;
#endif
}

}  // namespace

// Runs where a diverted return into the engine led, on the engine's frame,
// the code that ran out of stack having ended as usual: the whole guard
// opens for the way out.
extern "C" void LarkspireLeaveAfterReturn() {
  GuardState& guard = t_guard;
  if (guard.closed > guard.low) {
    ::mprotect(reinterpret_cast<void*>(guard.low), guard.closed - guard.low,
               PROT_READ | PROT_WRITE);
  }
  guard.closed = guard.low;
  guard.leaving = true;
  ++guard.escapes;
  LeaveOverflow();
}

void SetOverflowEscape(OverflowEscape escape) {
  g_leave.store(escape.leave);
  g_may_leave.store(escape.may_leave);
}

void ArmOverflowGuard() {
  GuardState& guard = t_guard;
  if (guard.low == 0) {
    const ThreadStack& stack = CurrentThreadStack();
    if (stack.low == 0 || stack.size < kOverflowGuardedStackBytes) return;
    const std::uintptr_t page = PageSize();
    const std::uintptr_t low = (stack.low + page - 1) & ~(page - 1);
    t_guard_release.made = true;  // made now, destroyed when the thread ends
    if (::mprotect(reinterpret_cast<void*>(low), kOverflowGuardBytes, PROT_NONE) != 0) return;
    guard.low = low;
    guard.page = page;
    guard.high = low + kOverflowGuardBytes;
    guard.closed = guard.high;
    return;
  }
  if (guard.closed == guard.high) {
    guard.leaving = false;
    guard.diverted = false;
    return;
  }
  if (::mprotect(reinterpret_cast<void*>(guard.low), guard.high - guard.low, PROT_NONE) == 0) {
    guard.closed = guard.high;
    guard.leaving = false;
    guard.diverted = false;
  }
}

bool TakeOverflowFault(const void* signal_info, void* context) {
  GuardState& guard = t_guard;
  const auto* info = static_cast<const siginfo_t*>(signal_info);
  if (guard.low == 0 || guard.leaving || info == nullptr) return false;
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (address < guard.low || address >= guard.closed) return false;
  const std::uintptr_t fault_page = address & ~(guard.page - 1);
  const std::uintptr_t room = fault_page - guard.low;
  auto may_leave = g_may_leave.load();
  if (room >= kOverflowEscapeBytes && may_leave != nullptr && may_leave(InstructionOf(context))) {
    if (::mprotect(reinterpret_cast<void*>(guard.low), guard.closed - guard.low,
                   PROT_READ | PROT_WRITE) != 0) {
      return false;
    }
    guard.closed = guard.low;
    guard.leaving = true;
    ++guard.escapes;
    return SendIntoLeave(context, std::min(address, StackPointerOf(context)));
  }
  // Code that must not be left: more stack, one step below the fault, and
  // once it returns into the engine the engine is left there (its return
  // address is diverted).
  if (room < kOverflowEscapeBytes + kOverflowGuardStepBytes) return false;
#if defined(__x86_64__)
  if (!guard.diverted && may_leave != nullptr) {
    // From the open part up: the faulting frame's part below it has
    // nothing written in it.
    const std::uintptr_t from = std::max(StackPointerOf(context), guard.closed);
    if (std::uintptr_t* slot = FindReturnIntoLeavable(from, may_leave)) {
      Divert(slot);
      guard.diverted = true;
    }
  }
#endif
  const std::uintptr_t open_from = fault_page - kOverflowGuardStepBytes;
  if (::mprotect(reinterpret_cast<void*>(open_from), guard.closed - open_from,
                 PROT_READ | PROT_WRITE) != 0) {
    return false;
  }
  guard.closed = open_from;
  return true;
}

std::size_t OverflowEscapes() { return t_guard.escapes; }

}  // namespace larkspire::php
