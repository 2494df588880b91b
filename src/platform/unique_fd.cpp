#include "platform/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace larkspire::platform {

void UniqueFd::Reset(int fd) noexcept {
  const int closing = fd_;
  fd_ = fd < 0 ? -1 : fd;
  if (closing < 0 || closing == fd_) return;
  const int saved_errno = errno;
  // Never retried: Linux frees the number even when close(2) is
  // interrupted (EINTR), and a second close could hit a descriptor that
  // another thread has been given meanwhile.
  ::close(closing);
  errno = saved_errno;
}

}  // namespace larkspire::platform
