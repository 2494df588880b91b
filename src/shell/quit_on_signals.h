#pragma once
// Turns SIGINT and SIGTERM into a call on the main thread, from the event
// loop: the signal handler only writes a byte into a pipe that a socket
// notifier watches.

#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace larkspire::shell {

class QuitOnSignals : public QObject {
  Q_OBJECT

 public:
  // Installs the handlers; `on_signal` runs on the thread of the event loop.
  // Only one instance may exist at a time.
  explicit QuitOnSignals(std::function<void()> on_signal);
  // Restores the default handlers and closes the pipe.
  ~QuitOnSignals() override;
  QuitOnSignals(const QuitOnSignals&) = delete;
  QuitOnSignals& operator=(const QuitOnSignals&) = delete;

 private:
  void Drain();

  std::function<void()> on_signal_;
  int pipe_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace larkspire::shell
