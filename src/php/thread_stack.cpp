#include "php/thread_stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace larkspire::php {

namespace {

// Read once per thread; a plain record, so that reading it costs no more
// than a load (no initialisation guard).
thread_local ThreadStack t_stack;
thread_local bool t_stack_read = false;

ThreadStack ReadThreadStack() {
  ThreadStack stack;
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return stack;
  void* address = nullptr;
  std::size_t size = 0;
  if (::pthread_attr_getstack(&attributes, &address, &size) == 0) {
    stack.low = reinterpret_cast<std::uintptr_t>(address);
    stack.size = size;
  }
  ::pthread_attr_destroy(&attributes);
  return stack;
}

}  // namespace

const ThreadStack& CurrentThreadStack() {
  if (!t_stack_read) {
    t_stack = ReadThreadStack();
    t_stack_read = true;
  }
  return t_stack;
}

void ReleaseUnusedStack() {
  const ThreadStack& stack = CurrentThreadStack();
  if (stack.low == 0) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (frame < stack.low + kStackKeptBytes + page) return;
  // The highest page given back; the stack is touched from the top down,
  // so when this one is not resident, none below it is.
  const std::uintptr_t end = (frame - kStackKeptBytes) & ~(page - 1);
  unsigned char resident = 0;
  if (::mincore(reinterpret_cast<void*>(end - page), page, &resident) != 0 || (resident & 1) == 0) {
    return;
  }
  const std::uintptr_t begin = (stack.low + page - 1) & ~(page - 1);
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace larkspire::php
