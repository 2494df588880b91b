#include "php/thread_stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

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

namespace {

// What the marked page holds while no frame has been there.
constexpr std::uint64_t kUntouched = 0x6b7073726b72616cULL;
// After this many requests that left the mark as it was, the system is
// asked all the same whether pages below it are committed: a frame may
// have stepped over the page without writing to it (a large buffer).
constexpr unsigned kLookEvery = 64;

// The page below the stack a thread keeps, marked after each release;
// 0 before the first.
thread_local std::uintptr_t t_marked = 0;
thread_local unsigned t_unlooked = 0;

// Not watched by the address sanitizer: the page is no frame's while the
// thread is between requests, and may hold a frame's stale markings.
__attribute__((no_sanitize("address"))) void Mark(std::uintptr_t page, std::size_t size) {
  auto* word = reinterpret_cast<volatile std::uint64_t*>(page);
  for (std::size_t i = 0; i < size / sizeof(std::uint64_t); ++i) word[i] = kUntouched;
}

__attribute__((no_sanitize("address"))) bool Untouched(std::uintptr_t page, std::size_t size) {
  const auto* word = reinterpret_cast<const volatile std::uint64_t*>(page);
  for (std::size_t i = 0; i < size / sizeof(std::uint64_t); ++i) {
    if (word[i] != kUntouched) return false;
  }
  return true;
}

}  // namespace

void ReleaseUnusedStack() {
  const ThreadStack& stack = CurrentThreadStack();
  if (stack.low == 0) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (frame < stack.low + kStackKeptBytes + 2 * page) return;
  // The page just below what is kept: a request that went deeper wrote
  // over its mark, one that did not left it, and then there is nothing to
  // give back and no system call to make.
  const std::uintptr_t mark = ((frame - kStackKeptBytes) & ~(page - 1)) - page;
  const bool untouched = mark == t_marked && Untouched(mark, page);
  if (untouched && ++t_unlooked < kLookEvery) return;
  t_unlooked = 0;
  if (untouched) {
    // The stack is touched from the top down: when the page below the mark
    // is not resident, none below it is.
    unsigned char resident = 0;
    if (::mincore(reinterpret_cast<void*>(mark - page), page, &resident) != 0 ||
        (resident & 1) == 0) {
      return;
    }
  }
  const std::uintptr_t begin = (stack.low + page - 1) & ~(page - 1);
  if (mark > begin) ::madvise(reinterpret_cast<void*>(begin), mark - begin, MADV_DONTNEED);
  Mark(mark, page);
  t_marked = mark;
}

}  // namespace larkspire::php
