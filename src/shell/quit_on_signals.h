#pragma once
// SIGINT and SIGTERM as a call on the main thread, from the event loop.
//
// The signals are blocked in every thread (BlockQuitSignals, before any
// thread starts, so that every thread inherits the mask, the engine's
// threads among them) and read from a signalfd the event loop watches. No
// handler is ever installed for them, so none that a library installs (the
// PHP engine installs its own at each request) can lose or redirect them.

#include <signal.h>

#include <QObject>

#include <functional>
#include <memory>

#include "platform/unique_fd.h"

class QSocketNotifier;

namespace larkspire::shell {

// Blocks SIGTERM and SIGINT in the calling thread. Call first thing in
// main, before any thread exists. Returns the signals to watch: both, or
// SIGTERM alone when SIGINT was ignored at start (a background job: it
// stays ignored). A child process made with fork gets the start mask back.
sigset_t BlockQuitSignals();

class QuitOnSignals : public QObject {
  Q_OBJECT

 public:
  // Watches `quit_signals` (as BlockQuitSignals returned them); `on_signal` runs
  // on the thread of the event loop. Throws when no signalfd can be made.
  QuitOnSignals(const sigset_t& quit_signals, std::function<void()> on_signal);
  ~QuitOnSignals() override;
  QuitOnSignals(const QuitOnSignals&) = delete;
  QuitOnSignals& operator=(const QuitOnSignals&) = delete;

 private:
  void Drain();

  std::function<void()> on_signal_;
  platform::UniqueFd signal_fd_;
  // Declared after the descriptor it watches, so that it goes first.
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace larkspire::shell
