#include "shell/quit_on_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace larkspire::shell {

namespace {

// The write end of the pipe of the one QuitOnSignals, for the signal handler
// (a handler can reach nothing else); -1 when there is none.
std::atomic<int> g_signal_pipe_write{-1};

void on_signal(int) {
  const int saved_errno = errno;
  const int fd = g_signal_pipe_write.load();
  if (fd >= 0) {
    const char byte = 1;
    // A full pipe already holds a pending wake-up: losing this byte is fine.
    [[maybe_unused]] auto written = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

void set_handler(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal_number, &action, nullptr);
}

}  // namespace

QuitOnSignals::QuitOnSignals(std::function<void()> on_signal_callback)
    : on_signal_(std::move(on_signal_callback)) {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  g_signal_pipe_write.store(pipe_[1]);
  notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &QuitOnSignals::Drain);
  set_handler(SIGINT, on_signal);
  set_handler(SIGTERM, on_signal);
}

QuitOnSignals::~QuitOnSignals() {
  set_handler(SIGINT, SIG_DFL);
  set_handler(SIGTERM, SIG_DFL);
  g_signal_pipe_write.store(-1);
  notifier_.reset();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void QuitOnSignals::Drain() {
  char bytes[64];
  while (::read(pipe_[0], bytes, sizeof bytes) > 0) {
  }
  if (on_signal_) on_signal_();
}

}  // namespace larkspire::shell
