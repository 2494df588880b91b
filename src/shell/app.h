#pragma once
// The application: it owns the tray icon and its menu, the PHP gateway,
// the site (the document root and what answers requests) and the HTTP
// server the requests arrive on; it applies configuration profiles and
// starts and restarts the listener. With a display it keeps what the
// program writes this run (platform/run_log.h) for its log window, the
// one window it shows besides failure boxes; requests never reach it.

#include <QObject>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handler/site.h"
#include "http/server.h"
#include "php/gateway.h"
#include "platform/error_output.h"
#include "platform/error_pipe.h"
#include "platform/published_string.h"
#include "platform/run_log.h"
#include "shell/profiles.h"
#include "shell/request_log.h"

class QAction;
class QActionGroup;
class QIcon;
class QMenu;
class QSystemTrayIcon;

namespace larkspire::shell {

// What the application takes from the process it runs in.
struct AppEnvironment {
  std::string program_file;       // full path of the program file
  std::string working_directory;  // captured when the program started
  bool headless = false;          // no display: report on stdout/stderr, no box
  // The PHP engine library the gateway loads (found through the loader's
  // standard search).
  std::string engine_library = php::kDefaultEngineLibrary;
  // The user's configuration folder (XDG), looked in when no file sits
  // beside the program; empty: beside the program only.
  std::string config_home = {};
  // The helper the engine's worker processes come from (php/zygote.h);
  // none: every engine runs in this process.
  std::unique_ptr<php::Zygote> zygote = {};
  // How long the scripts running at a profile switch may go on.
  std::chrono::seconds switch_grace = php::kSwitchGrace;
};

class LateStatusNotifierTray;
class LogWindow;
class TrayPanel;

class App : public QObject {
  Q_OBJECT

  // Made before the tray icon, so that it looks at the session bus as the
  // icon will, and gone right after it; it puts the icon on a
  // StatusNotifierItem watcher that comes later. Null without a display.
  std::unique_ptr<LateStatusNotifierTray> late_tray_;

 public:
  // Creates the parts in their order, then lets each finish loading.
  // Destroying it stops the listener, shuts the PHP gateway down,
  // removes the menu, then the tray icon: the members' reverse order.
  explicit App(AppEnvironment environment);
  ~App() override;  // defaulted where the Qt types are complete
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Reads the profiles, builds the profile menu and applies the first one.
  void Start();
  // Applies the profile of a menu item (null: the profile "default"). When
  // it cannot be applied the failure is reported; at start-up the
  // application then ends, at a switch the profile that was serving is
  // applied again and serves on.
  void ApplyProfile(QAction* item);
  // Stops the listener and starts it again on port_; throws what stopped
  // it from starting.
  void RestartListener();
  // Ends the application.
  void Quit();

  // The exit status asked for before the event loop could take it (a
  // failure inside Start), if any.
  std::optional<int> RequestedExit() const { return requested_exit_; }

  // What tests look at.
  QMenu* TrayMenu() const { return tray_menu_.get(); }
  QMenu* ProfileMenu() const { return profile_menu_; }
  const http::Server& HttpServer() const { return server_; }
  std::string DocumentRoot() const { return site_.Settings()->document_root; }
  const std::string& ProgramDir() const { return program_dir_; }
  // Opens the log window (the menu's "Show log…"); null before, and
  // without a display.
  void ShowLog();
  LogWindow* LogWindowShown() const { return log_window_.get(); }

 private:
  void CreateComponents();
  void LoadComponents();
  void BuildProfileMenu(const std::vector<std::string>& profiles);
  // A profile read and checked, ready to serve.
  struct Profile {
    std::string name;
    ProfileSettings settings;
    // The PHP settings of each of its requests, as php.ini lines.
    std::string php_lines;
    // The engine's start-up settings it is served with, as php.ini lines:
    // those every profile gives and, with worker processes, its own that
    // PHP takes only at start.
    std::string start_lines;
  };
  // `switching` from a profile being served: a PHP setting the engine
  // refuses refuses the profile (at the start it is a warning).
  Profile ReadCheckedProfile(QAction* item, bool switching);
  // Starts PHP anew when the profile's start-up settings differ from the
  // engine's, publishes the profile, checks its item and restarts the
  // listener; throws when PHP or the listener cannot start.
  void Serve(QAction* item, const Profile& profile);
  // The file-level warnings at start: no file, or one section that is
  // not read.
  void WarnAboutFile(const std::vector<std::string>& sections) const;
  // The failure box: `message` as its text, `details` (FailureDetails)
  // below it; without a display the message alone, on standard error.
  void ShowFailure(const std::string& message, const std::string& details = {});
  void ReportFailure(const std::string& message, const std::string& details = {});
  // A profile that could not be applied: its item is marked until it is
  // applied, and the failure goes into the log.
  void NoteFailedProfile(QAction* item, const std::string& profile, const std::string& message);
  // The menu's panel, the icon's tooltip and its warning mark, from the
  // profile serving, the PHP engine and the problems not yet seen.
  void RefreshPanel();
  // The log has new lines (on the main thread).
  void LogChanged();
  std::uint64_t UnseenProblems() const;
  // The port the listener took (the profile's, or the one the system
  // chose for port 0) and the URL the panel opens.
  std::uint16_t ServingPort() const;
  std::string ServingUrl() const;
  void Terminate(int exit_status);
  std::string ConfigurationFile() const;

  // With a display: what the program writes this run, for the log
  // window, and what lets every error line of the program reach it; made
  // before everything that writes into it, and gone after it.
  std::unique_ptr<platform::RunLog> run_log_;
  std::unique_ptr<platform::ErrorLineListening> error_lines_;
  // With a display and worker processes: their standard error, copied to
  // the program's and into run_log_; outlives the gateway.
  std::unique_ptr<platform::ErrorPipe> worker_errors_;

  // Components, in their creation order. The menu items are owned by
  // tray_menu_, as Qt's parents own their children.
  std::unique_ptr<QSystemTrayIcon> tray_icon_;
  std::unique_ptr<QMenu> tray_menu_;
  QMenu* profile_menu_;  // the profile submenu
  QAction* quit_action_;
  // The block above the profile submenu (its actions owned by tray_menu_).
  std::unique_ptr<TrayPanel> panel_;
  // Made before the site so that it outlives the listener: the engine is
  // shut down only once no worker can be running a script.
  std::unique_ptr<php::Gateway> php_;
  // Writes the request lines (without a display); made before the server
  // so that it outlives every worker, made when first needed.
  std::unique_ptr<RequestLog> request_lines_;
  // What the requests read; made before the server, which is destroyed
  // first: destroying it stops the listener and waits for every worker.
  handler::Site site_;
  http::Server server_;

  // Configuration of the active profile.
  std::int32_t port_ = 80;
  std::string listen_;  // the binding's address ("listen")
  std::string program_dir_;
  // One line per answered request on standard error, without a display.
  bool request_log_ = true;
  // The profile serving, and its menu item (null: none, or "default").
  Profile serving_;
  QAction* serving_item_ = nullptr;
  // The PHP settings every profile gives alike, the engine's at its start.
  std::vector<PhpSetting> start_php_settings_;
  // The worker processes of the active profile ("workers"); none: the
  // default.
  std::optional<std::size_t> workers_;
  // When a worker is replaced ("workerrequests", "workermemory").
  php::WorkerLimits worker_limits_;
  // The worker processes serving the profile beside server_.
  php::SiteWorkers site_workers_;

  AppEnvironment environment_;
  // The configuration file read, chosen once at start; empty when there
  // is none.
  std::string configuration_file_;
  // The radio group of the profile items, owned by profile_menu_.
  QActionGroup* profile_group_ = nullptr;
  std::optional<int> requested_exit_;
  // The log window, made when first opened.
  std::unique_ptr<LogWindow> log_window_;
  // The problems of the log the user has seen (the window was open).
  std::uint64_t problems_seen_ = 0;
  // Whether the icon shows the warning mark now.
  bool icon_warns_ = false;
};

}  // namespace larkspire::shell
