#pragma once
// The calling thread's own stack: where it ends, and giving back the pages
// a deep recursion left behind.

#include <cstddef>
#include <cstdint>

namespace larkspire::php {

// Stack a thread keeps committed below its live frame after a request: a
// request that went deeper leaves the pages beyond to be given back.
inline constexpr std::size_t kStackKeptBytes = std::size_t{4} << 20;

struct ThreadStack {
  std::uintptr_t low = 0;  // its lowest usable address; 0 when unknown
  std::size_t size = 0;
};

// The calling thread's stack, read from the system at its first call on
// the thread.
const ThreadStack& CurrentThreadStack();

// When the calling thread's stack was used more than kStackKeptBytes below
// the caller's frame, gives those pages back to the system
// (MADV_DONTNEED): they are committed again, zeroed, when next touched.
// Whether it was is told by a page marked below the kept stack, read
// without a system call (the system is asked only now and then, and after
// a call from elsewhere in the stack). Call with nothing of the stack below
// the caller's frame in use (between requests).
void ReleaseUnusedStack();

}  // namespace larkspire::php
