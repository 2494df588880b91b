#pragma once
// The "Show log…" window: what the program wrote this run (the run's log,
// platform/run_log.h), newest at the bottom, with a filter that shows the
// problems only, "Copy" (what it shows, to the clipboard) and "Clear".

#include <QWidget>

#include <cstdint>

#include "platform/run_log.h"

class QCheckBox;
class QPlainTextEdit;

namespace larkspire::shell {

class LogWindow : public QWidget {
  Q_OBJECT

 public:
  // `log` outlives the window.
  explicit LogWindow(platform::RunLog& log);

  // Shows the lines added since the last look.
  void Update();
  // The text shown, as "Copy" copies it.
  QString ShownText() const;

 private:
  void Rebuild();
  void Clear();

  platform::RunLog& log_;
  QPlainTextEdit* view_;  // owned by the window, as the rest
  QCheckBox* problems_only_;
  std::uint64_t shown_up_to_ = 0;  // the number of the last line looked at
};

}  // namespace larkspire::shell
