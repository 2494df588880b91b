#pragma once
// The block of the tray menu above the profile submenu and "Sair": where
// the site is (the address line), "Open in browser", "Copy address",
// "Open folder", the PHP line, "⚠ N problems…" while there are problems
// the user has not seen, and "Show log…", then a separator. The two lines
// are not clickable. The application wires the actions.

#include <cstdint>
#include <string>

class QAction;
class QMenu;

namespace larkspire::shell {

class TrayPanel {
 public:
  // Puts the block into `menu` before `before`; the menu owns its actions.
  TrayPanel(QMenu* menu, QAction* before);

  // Sets the lines' captions, and shows the problems item with `problems`
  // in it, or hides it when there are none. Unchanged captions are left
  // alone (a StatusNotifierItem host reads the menu again at each change).
  void Show(const std::string& address_line, const std::string& php_line, std::uint64_t problems);

  QAction* OpenBrowser() const { return open_browser_; }
  QAction* CopyAddress() const { return copy_address_; }
  QAction* OpenFolder() const { return open_folder_; }
  QAction* Problems() const { return problems_; }
  QAction* ShowLog() const { return show_log_; }

 private:
  QAction* address_;
  QAction* open_browser_;
  QAction* copy_address_;
  QAction* open_folder_;
  QAction* php_;
  QAction* problems_;
  QAction* show_log_;
};

}  // namespace larkspire::shell
