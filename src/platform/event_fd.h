#pragma once
// An eventfd used as a wake-up: one side notes that something changed, the
// other polls it and drains it before it looks.

#include <string_view>

#include "platform/unique_fd.h"

namespace larkspire::platform {

// A non-blocking eventfd; throws std::runtime_error "<what> <reason>" when
// the system gives none.
UniqueFd NewEventFd(std::string_view what);
// Makes `eventfd` readable.
void NotifyEventFd(int eventfd);
// Takes what has been noted, so that the next poll waits again.
void DrainEventFd(int eventfd);

}  // namespace larkspire::platform
