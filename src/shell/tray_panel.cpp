/*
 * Builds a fixed run of menu actions once, then updates it in place from plain strings and a
 * count. The constructor puts each action ahead of the same anchor, so they end up in the order
 * they are created. Later updates touch just the two disabled lines and the problems item.
 */
#include "shell/tray_panel.h"

#include <QAction>
#include <QMenu>
#include <QString>

#include "shell/panel_texts.h"

namespace larkspire::shell {

namespace {

QAction* Insert(QMenu* menu, QAction* before, const QString& caption, bool enabled = true) {
  auto* action = new QAction(caption, menu);  // owned by the menu
  action->setEnabled(enabled);
  menu->insertAction(before, action);
  return action;
}

// A caption as it is: "&" would mark an accelerator.
QString Caption(const std::string& text) { return QString::fromStdString(text).replace('&', "&&"); }

void SetCaption(QAction* action, const QString& caption) {
  if (action->text() != caption) action->setText(caption);
}

}  // namespace

// Members are initialised in their declaration order, which therefore sets the menu order;
// reordering the fields in the class would reorder the menu.
TrayPanel::TrayPanel(QMenu* menu, QAction* before)
    : address_(Insert(menu, before, QString(), false)),
      open_browser_(Insert(menu, before, QStringLiteral("Open in browser"))),
      copy_address_(Insert(menu, before, QStringLiteral("Copy address"))),
      open_folder_(Insert(menu, before, QStringLiteral("Open folder"))),
      php_(Insert(menu, before, QString(), false)),
      problems_(Insert(menu, before, QString())),
      show_log_(Insert(menu, before, QString::fromUtf8("Show log\u2026"))) {
  problems_->setVisible(false);
  menu->insertSeparator(before);
}

void TrayPanel::Show(const std::string& address_line, const std::string& php_line,
                     std::uint64_t problems) {
  SetCaption(address_, Caption(address_line));
  SetCaption(php_, Caption(php_line));
  // At zero the old caption stays, unseen, because the item is hidden below.
  if (problems > 0) SetCaption(problems_, Caption(ProblemsCaption(problems)));
  if (problems_->isVisible() != (problems > 0)) problems_->setVisible(problems > 0);
}

}  // namespace larkspire::shell
