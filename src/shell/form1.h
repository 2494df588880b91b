#pragma once
// The program's one form: it owns the tray icon, its menu, the PHP runner
// and the site (the document root and the HTTP server component the
// requests arrive on), applies configuration profiles and starts and
// restarts the listener. It is never shown; requests never reach it.

#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handler/site.h"
#include "shell/request_log.h"
#include "http/http_server.h"
#include "php/tidphprunner.h"
#include "platform/published_string.h"

class QAction;
class QActionGroup;
class QMenu;
class QSystemTrayIcon;

namespace larkspire::shell {

// What the form takes from the process it runs in.
struct ShellEnvironment {
  std::string program_file;       // full path of the program file
  std::string working_directory;  // captured when the program started
  bool headless = false;          // no display: report on stdout/stderr, no box
  // The PHP engine library the runner loads (found through the loader's
  // standard search).
  std::string engine_library = php::kDefaultEngineLibrary;
  // The user's configuration folder (XDG), looked in when no file sits
  // beside the program; empty: beside the program only.
  std::string config_home = {};
};

class LateStatusNotifierTray;

class TForm1 : public QObject {
  Q_OBJECT

  // Made before the tray icon, so that it looks at the session bus as the
  // icon will, and gone right after it; it puts the icon on a
  // StatusNotifierItem watcher that comes later. Null without a display.
  std::unique_ptr<LateStatusNotifierTray> late_tray_;

 public:
  // Creates the components in their order, then lets each finish loading.
  // Destroying the form stops the listener, shuts the PHP runner down,
  // removes the menu, then the tray icon: the members' reverse order.
  explicit TForm1(ShellEnvironment environment);
  ~TForm1() override;  // defaulted where the Qt types are complete
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Reads the profiles, builds the profile menu and applies the first one.
  void FormCreate();
  // Applies the profile of a menu item (null: the profile "default").
  void mudaconf(QAction* item);
  // Stops the listener and starts it again on httpport; on failure reports
  // the error and ends the application.
  void restarthttpd();
  // Ends the application.
  void Sair1Click();

  // The exit status asked for before the event loop could take it (a
  // failure inside FormCreate), if any.
  std::optional<int> RequestedExit() const { return requested_exit_; }

  // Components, in their creation order. The menu items are owned by
  // PopupMenu1, as Qt's parents own their children.
  std::unique_ptr<QSystemTrayIcon> CoolTrayIcon1;
  std::unique_ptr<QMenu> PopupMenu1;
  QMenu* mconfiguracoes;  // the profile submenu
  QAction* Sair1;
  // Made before the site so that it outlives the listener: the engine is
  // shut down only once no connection thread can be running a script.
  std::unique_ptr<php::TidPHPRunner> idPHPRunner1;
  // Writes the request lines (without a display); made before the site so
  // that it outlives every connection thread, made when first needed.
  std::unique_ptr<RequestLog> request_lines;
  // What the requests read; it holds IdHTTPServer1, destroyed first.
  handler::Site site;
  http::TIdHTTPServer& IdHTTPServer1 = site.IdHTTPServer1;

  // Configuration of the active profile; rootdir is read by every request.
  std::int32_t httpport = 80;
  platform::PublishedString& rootdir = site.rootdir;
  std::string appdir;
  // One line per answered request on standard error, without a display.
  bool request_log = true;

 private:
  void CreateComponents();
  void LoadComponents();
  void BuildProfileMenu(const std::vector<std::string>& profiles);
  void ReportFailure(const std::string& message);
  void Terminate(int exit_status);
  std::string ConfigurationFile() const;

  ShellEnvironment environment_;
  // The configuration file read, chosen once at start; empty when there
  // is none.
  std::string configuration_file_;
  // The radio group of the profile items, owned by mconfiguracoes.
  QActionGroup* profile_group_ = nullptr;
  std::optional<int> requested_exit_;
};

}  // namespace larkspire::shell
