#include "php/stack_guard.h"

#include <algorithm>
#include <cstdint>

#include "php/engine.h"
#include "php/engine_binding.h"
#include "php/thread_stack.h"

namespace larkspire::php {

namespace {

// The lowest frame address the guard lets re-enter the engine on the
// calling thread; 0 when its stack is unknown. Worked out once per thread.
thread_local std::uintptr_t t_limit = 0;
thread_local bool t_limit_known = false;

std::uintptr_t StackLimit() {
  if (!t_limit_known) {
    const ThreadStack& stack = CurrentThreadStack();
    if (stack.low != 0) {
      const std::uintptr_t top = stack.low + stack.size;
      t_limit = std::max(stack.size > kGuardedStackBytes ? top - kGuardedStackBytes : 0,
                         stack.low + kStackReserveBytes);
    }
    t_limit_known = true;
  }
  return t_limit;
}

}  // namespace

void LinkStackGuard() {}

}  // namespace larkspire::php

// NOLINTNEXTLINE(readability-identifier-naming): the engine's name, which the engine calls
extern "C" zend_result zend_call_function(zend_fcall_info* fci, zend_fcall_info_cache* fci_cache) {
  using namespace larkspire::php;
  const EngineEntryPoints& e = EntryPoints();
  const std::uintptr_t limit = StackLimit();
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (frame < limit) {
    const ThreadStack& stack = CurrentThreadStack();
    e.zend_throw_error(nullptr, "Maximum call stack size of %zu bytes reached. Infinite recursion?",
                       static_cast<std::size_t>(stack.low + stack.size - limit));
  }
  return e.zend_call_function(fci, fci_cache);
}
