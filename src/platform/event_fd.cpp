/*
 * Wraps an eventfd's 64-bit counter as a wake-up, where only zero or not zero matters.
 */
#include "platform/event_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/error_text.h"

namespace larkspire::platform {

UniqueFd NewEventFd(std::string_view what) {
  // Non-blocking, so that a drain with nothing noted returns at once.
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) throw std::runtime_error(std::string(what) + " " + SystemErrorText(errno));
  return fd;
}

void NotifyEventFd(int eventfd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(eventfd, &one, sizeof one);
}

void DrainEventFd(int eventfd) {
  std::uint64_t count = 0;
  // One read resets the counter: three notifications before it are taken together.
  [[maybe_unused]] const ssize_t got = ::read(eventfd, &count, sizeof count);
}

}  // namespace larkspire::platform
