/*
 * Shows the run's log by pulling from it: Update asks for the entries numbered after shown_up_to_,
 * filters them and appends the rest to the view. The view is the only copy of the filtered text,
 * so a change of filter goes through Rebuild, which reads the log again from the start.
 */
#include "shell/log_window.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

namespace larkspire::shell {

LogWindow::LogWindow(platform::RunLog& log)
    : log_(log),
      view_(new QPlainTextEdit(this)),
      problems_only_(new QCheckBox(QStringLiteral("&Problems only"), this)) {
  // Shown as "Log — larkspire" (Qt adds the program's name).
  setWindowTitle(QStringLiteral("Log"));
  view_->setReadOnly(true);
  view_->setLineWrapMode(QPlainTextEdit::NoWrap);
  // Beyond this many lines the view drops its oldest, so it stays bounded however long the window
  // is open.
  view_->setMaximumBlockCount(static_cast<int>(platform::RunLog::kCapacity));
  view_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  auto* copy = new QPushButton(QStringLiteral("&Copy"), this);
  auto* clear = new QPushButton(QStringLiteral("C&lear"), this);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(problems_only_);
  buttons->addStretch();
  buttons->addWidget(copy);
  buttons->addWidget(clear);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(view_);
  layout->addLayout(buttons);
  resize(760, 420);

  connect(problems_only_, &QCheckBox::toggled, this, &LogWindow::Rebuild);
  connect(copy, &QPushButton::clicked, this,
          [this] { QGuiApplication::clipboard()->setText(ShownText()); });
  connect(clear, &QPushButton::clicked, this, &LogWindow::Clear);
  Update();
}

void LogWindow::Update() {
  const auto entries = log_.After(shown_up_to_);
  if (entries.empty()) return;
  // Moved on before filtering, so entries the filter hides also count as looked at and are not
  // fetched again.
  shown_up_to_ = entries.back().number;
  const bool problems_only = problems_only_->isChecked();
  QString text;
  for (const auto& entry : entries) {
    if (problems_only && entry.kind != platform::LogKind::kProblem) continue;
    // The break goes between entries only, since appendPlainText starts a new paragraph itself.
    if (!text.isEmpty()) text += u'\n';
    text += QString::fromUtf8(entry.text.data(), static_cast<qsizetype>(entry.text.size()));
  }
  if (text.isEmpty()) return;
  // Newest at the bottom; the view follows it unless the user scrolled up.
  QScrollBar* bar = view_->verticalScrollBar();
  // Measured before appending, because new text raises the maximum: a bar at 40 of 40 may become
  // 40 of 50 and no longer look at the bottom.
  const bool at_bottom = bar->value() == bar->maximum();
  view_->appendPlainText(text);
  if (at_bottom) bar->setValue(bar->maximum());
}

QString LogWindow::ShownText() const { return view_->toPlainText(); }

void LogWindow::Rebuild() {
  view_->clear();
  shown_up_to_ = 0;
  Update();
}

// Empties the log as well as the view, so a later Rebuild does not bring the old lines back.
void LogWindow::Clear() {
  log_.Clear();
  view_->clear();
}

}  // namespace larkspire::shell
