#include "shell/quit_on_signals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>
#include <system_error>

namespace larkspire::shell {

namespace {

// The mask the program started with, given back to forked children so that
// a command a script starts can be interrupted. Written once in
// BlockQuitSignals, before any thread exists.
sigset_t g_start_mask;

void RestoreStartMaskInChild() { ::pthread_sigmask(SIG_SETMASK, &g_start_mask, nullptr); }

bool IsIgnored(int signal_number) {
  struct sigaction current {};
  return ::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

sigset_t BlockQuitSignals() {
  // Both are blocked, so that no handler (the engine's among them) ever
  // runs for them; an ignored SIGINT then only stays pending, unread.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigset_t quit_signals = blocked;
  if (IsIgnored(SIGINT)) sigdelset(&quit_signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &g_start_mask);
  ::pthread_atfork(nullptr, nullptr, RestoreStartMaskInChild);
  return quit_signals;
}

QuitOnSignals::QuitOnSignals(const sigset_t& quit_signals, std::function<void()> on_signal)
    : on_signal_(std::move(on_signal)),
      signal_fd_(::signalfd(-1, &quit_signals, SFD_NONBLOCK | SFD_CLOEXEC)) {
  if (!signal_fd_) throw std::system_error(errno, std::generic_category(), "signalfd");
  notifier_ = std::make_unique<QSocketNotifier>(signal_fd_.Get(), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &QuitOnSignals::Drain);
}

QuitOnSignals::~QuitOnSignals() = default;

void QuitOnSignals::Drain() {
  signalfd_siginfo info[8];
  bool received = false;
  while (::read(signal_fd_.Get(), info, sizeof info) > 0) received = true;
  if (received && on_signal_) on_signal_();
}

}  // namespace larkspire::shell
