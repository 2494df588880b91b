#pragma once
// A gate on accepting: while it is closed, the listener leaves new
// connections in the listen queues (another process of the program may
// take them there).

#include <functional>

namespace larkspire::http {

struct AcceptGate {
  // Whether the listener may accept now; asked before every accept, on the
  // thread that accepts. Must neither throw nor wait.
  std::function<bool()> open;
  // An eventfd the caller owns that becomes readable when open() may have
  // turned true: the listener watches it, reads its count and asks again.
  // -1: none (a closed gate is then asked again only when the listener
  // looks at its queues for another reason).
  int wake_fd = -1;
};

}  // namespace larkspire::http
