#include "shell/app.h"

#include <QAction>
#include <QActionGroup>
#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "http/errors.h"
#include "platform/error_output.h"
#include "platform/ini_file.h"
#include "platform/path_expand.h"
#include "platform/program_path.h"
#include "platform/text.h"
#include "shell/configuration_file.h"
#include "shell/first_start.h"
#include "shell/log_window.h"
#include "shell/messages.h"
#include "shell/panel_texts.h"
#include "shell/php_settings.h"
#include "shell/profiles.h"
#include "shell/status_notifier_item.h"
#include "shell/tray_panel.h"
#include "shell/tray_picture.h"

namespace larkspire::shell {

namespace {
// The administrator address the application gives its PHP gateway.
constexpr const char* kServerAdmin = "admin@localhost";
// The server's name, as the HTTP server sends it and scripts see it.
constexpr const char* kServerSoftware = "Larkspire";
// How long the exit waits for running scripts to stop.
constexpr std::chrono::seconds kScriptStopLimit{3};
}  // namespace

App::App(AppEnvironment environment)
    : late_tray_(environment.headless ? nullptr : std::make_unique<LateStatusNotifierTray>()),
      tray_icon_(std::make_unique<QSystemTrayIcon>(TrayPicture())),
      tray_menu_(std::make_unique<QMenu>()),
      profile_menu_(tray_menu_->addMenu(QString::fromUtf8("Configurações"))),
      quit_action_(tray_menu_->addAction(QStringLiteral("Sair"))),
      php_(std::make_unique<php::Gateway>(kServerSoftware)),
      site_(php_.get()),
      environment_(std::move(environment)) {
  CreateComponents();
  LoadComponents();
}

App::~App() {
  // Before the members go (the listener first): running scripts are asked
  // to stop, so that none holds a connection thread the listener waits for.
  // One that has not stopped in time leaves no safe way to shut the engine
  // down under it: the program then ends at once.
  if (php_ && !php_->CloseScripts(std::chrono::steady_clock::now() + kScriptStopLimit)) {
    platform::WriteErrorLine(
        "larkspire: a PHP script did not stop; ending without shutting PHP down");
    std::cout.flush();
    // 1 when nothing asked for the exit (the application destroyed without one).
    std::_Exit(requested_exit_.value_or(1));
  }
  // Nothing the workers still give back reaches the listener once it goes.
  if (php_) php_->ForgetServers();
}

void App::CreateComponents() {
  profile_menu_->menuAction()->setVisible(false);
  connect(quit_action_, &QAction::triggered, this, &App::Quit);
  panel_ = std::make_unique<TrayPanel>(tray_menu_.get(), profile_menu_->menuAction());
  connect(panel_->OpenBrowser(), &QAction::triggered, this,
          [this] { QDesktopServices::openUrl(QUrl(QString::fromStdString(ServingUrl()))); });
  connect(panel_->CopyAddress(), &QAction::triggered, this,
          [this] { QGuiApplication::clipboard()->setText(QString::fromStdString(ServingUrl())); });
  connect(panel_->OpenFolder(), &QAction::triggered, this, [this] {
    QDesktopServices::openUrl(
        QUrl::fromLocalFile(QString::fromStdString(site_.Settings()->document_root)));
  });
  connect(panel_->Problems(), &QAction::triggered, this, &App::ShowLog);
  connect(panel_->ShowLog(), &QAction::triggered, this, &App::ShowLog);
  tray_icon_->setContextMenu(tray_menu_.get());
  if (!environment_.headless) {
    // A line may be added on any thread; the window and the menu hear of
    // it on the main thread, once per batch.
    run_log_ = std::make_unique<platform::RunLog>([this] {
      QMetaObject::invokeMethod(
          this, [this] { LogChanged(); }, Qt::QueuedConnection);
    });
    error_lines_ = std::make_unique<platform::ErrorLineListening>(run_log_.get());
  }

  php_->library_name = environment_.engine_library;
  if (environment_.zygote) php_->UseZygote(std::move(environment_.zygote));
  server_.server_software = kServerSoftware;
  // A body is kept only for a request that runs a script.
  server_.planner = [this](const http::Connection& connection, const http::Request& request) {
    return site_.Plan(connection, request);
  };
  php_->server_admin = kServerAdmin;
}

void App::LoadComponents() {
  // The icon adds itself to the notification area; a failure is not
  // reported, and Qt adds it again when a notification area appears.
  if (!environment_.headless) {
    tray_icon_->show();
    late_tray_->Watch(tray_icon_.get(), tray_menu_.get());
  }
  program_dir_ = platform::DirectoryOf(environment_.program_file);
  configuration_file_ = FindConfigurationFile(environment_.program_file, environment_.config_home);
  // The PHP settings every profile gives alike are the engine's from its
  // start: those PHP takes only then can differ nowhere.
  const auto ini = platform::IniFile::Load(ConfigurationFile());
  auto profiles = MenuProfiles(ini.ReadSections());
  if (profiles.empty()) profiles.emplace_back(kDefaultProfile);
  start_php_settings_ = CommonPhpSettings(ini, profiles);
  php_->start_settings = PhpIniLines(start_php_settings_);
  // Checked once the engine has started: a value PHP refuses is named when
  // its profile is applied.
  php_->checked_settings = AllPhpIniLines(ini, profiles);
  // The gateway loads and starts the engine; a failure only leaves
  // Active false (an engine library lacking an entry point is named on
  // standard error), and .php files are then served as plain files.
  php_->Start();
  // The workers' messages reach the log through a pipe the program reads.
  if (run_log_ && php_->InWorkers()) {
    try {
      worker_errors_ = std::make_unique<platform::ErrorPipe>(
          [log = run_log_.get()](std::string_view line) { log->ErrorLine(line); });
      php_->worker_error_output = worker_errors_->WriteEnd();
    } catch (const std::exception& error) {
      // The workers write to standard error alone.
      platform::WriteErrorLine("larkspire: " + platform::SingleLine(error.what()));
    }
  }
}

std::string App::ConfigurationFile() const {
  return configuration_file_.empty() ? platform::ConfigurationFilePath(environment_.program_file)
                                     : configuration_file_;
}

void App::Start() {
  const auto sections = platform::IniFile::Load(ConfigurationFile()).ReadSections();
  WarnAboutFile(sections);
  const auto profiles = MenuProfiles(sections);
  if (profiles.empty()) {
    ApplyProfile(nullptr);
    return;
  }
  BuildProfileMenu(profiles);
  ApplyProfile(profile_menu_->actions().front());
}

void App::BuildProfileMenu(const std::vector<std::string>& profiles) {
  profile_menu_->menuAction()->setVisible(true);
  profile_group_ = new QActionGroup(profile_menu_);
  profile_group_->setExclusive(true);
  for (const auto& name : profiles) {
    // "&" would mark an accelerator; the caption shows the name as it is.
    QAction* item = profile_menu_->addAction(QString::fromUtf8(name).replace('&', "&&"));
    item->setCheckable(true);
    item->setData(QByteArray::fromStdString(name));
    profile_group_->addAction(item);
    connect(item, &QAction::triggered, this, [this, item] { ApplyProfile(item); });
  }
}

void App::WarnAboutFile(const std::vector<std::string>& sections) const {
  const std::string served =
      "; serving the program's folder " + program_dir_ + " on port " + std::to_string(kDefaultPort);
  if (configuration_file_.empty()) {
    std::string looked_in = ConfigurationFile();
    if (!environment_.config_home.empty()) {
      looked_in += " or " + environment_.config_home + "/larkspire/larkspire.ini";
    }
    platform::WriteErrorLine("larkspire: no configuration file (" + looked_in + ")" + served);
    // Without a display no window can offer the file: what to write, instead.
    if (environment_.headless && !environment_.config_home.empty()) {
      platform::WriteErrorLine(FirstStartHint(UserConfigurationFile(environment_.config_home),
                                              DefaultServedFolder(platform::UserHomeFolder())));
    }
  } else if (sections.size() == 1 &&
             !platform::EqualsIgnoringCase(sections.front(), kDefaultProfile)) {
    platform::WriteErrorLine("larkspire: " + configuration_file_ + ": its one profile [" +
                             sections.front() + "] is not read, as only [" +
                             std::string(kDefaultProfile) +
                             "] is when there is one; name it [default], or add a second profile "
                             "to choose from the menu" +
                             served);
  }
}

App::Profile App::ReadCheckedProfile(QAction* item, bool switching) {
  Profile profile{std::string(kDefaultProfile), {}, {}, {}};
  if (item) profile.name = item->data().toByteArray().toStdString();
  profile.settings =
      ReadProfile(ConfigurationFile(), profile.name, program_dir_, environment_.working_directory);
  // Worker processes can be started anew with the profile's own start-up
  // settings; an engine in this process keeps those of its start.
  std::vector<PhpSetting> start = start_php_settings_;
  profile.php_lines = RequestPhpSettings(
      profile.settings.php_settings, start_php_settings_, *php_,
      ConfigurationFile() + " [" + profile.name + "]: ", profile.settings.warnings, switching,
      php_->InWorkers() ? &start : nullptr);
  // Opcache records a cached script's time only while it checks times: its
  // two settings of a profile are the engine's from its start as well.
  if (php_->InWorkers()) {
    for (const auto& setting : profile.settings.php_settings) {
      if ((setting.name == "opcache.validate_timestamps" ||
           setting.name == "opcache.revalidate_freq") &&
          std::find(start.begin(), start.end(), setting) == start.end()) {
        start.push_back(setting);
      }
    }
  }
  profile.start_lines = PhpIniLines(start);
  for (const auto& warning : profile.settings.warnings) {
    platform::WriteErrorLine("larkspire: " + warning);
  }
  return profile;
}

void App::Serve(QAction* item, const Profile& profile) {
  // Before anything changes: a profile whose settings PHP does not start
  // with is refused while the one before serves on.
  php_->UseStartSettings(profile.start_lines);
  if (item) item->setChecked(true);
  port_ = profile.settings.port;
  // One whole value: a request sees this profile's settings or the last one's.
  site_.Store({profile.settings.document_root, profile.settings.fallback, profile.php_lines,
               profile.settings.hosts});
  request_log_ = profile.settings.request_log;
  listen_ = profile.settings.listen;
  workers_ = profile.settings.workers;
  worker_limits_ = php::WorkerLimits{};
  if (profile.settings.worker_requests) {
    worker_limits_.max_requests = *profile.settings.worker_requests;
  }
  if (profile.settings.worker_memory) {
    worker_limits_.max_memory_bytes = *profile.settings.worker_memory;
  }
  // Taken by the listener when RestartListener activates it.
  server_.max_body_bytes = profile.settings.maxbody;
  try {
    RestartListener();
  } catch (const http::BindError& error) {
    throw std::runtime_error(BindFailureText(error, profile.name, ConfigurationFile()));
  }
  serving_ = profile;
  serving_item_ = item;
  const auto ports = server_.BoundPorts();
  const auto port = ports.empty() ? static_cast<std::uint16_t>(port_) : ports.front();
  const std::string line = ServingLine(profile.name, site_.Settings()->document_root, port, listen_,
                                       php_->Summary(), configuration_file_);
  // With a display the user who started it from a terminal reads it there.
  (environment_.headless ? std::cout : std::cerr) << line << std::endl;
  if (run_log_) run_log_->Add(platform::LogKind::kNote, line);
  // Applied: a mark of an earlier failure goes.
  if (item) item->setIcon(QIcon());
  RefreshPanel();
}

void App::ApplyProfile(QAction* item) {
  const bool serving = server_.Active();
  bool restarted = false;
  const std::string name =
      item ? item->data().toByteArray().toStdString() : std::string(kDefaultProfile);
  std::optional<std::int32_t> port;
  std::vector<std::string> warnings;
  try {
    const Profile profile = ReadCheckedProfile(item, serving);
    port = profile.settings.port;
    warnings = profile.settings.warnings;
    restarted = true;
    Serve(item, profile);
  } catch (const std::exception& error) {
    const std::string details = FailureDetails(port, name, ConfigurationFile(), warnings);
    NoteFailedProfile(item, name, error.what());
    // At start-up there is nothing to go back to.
    if (!serving) return ReportFailure(error.what(), details);
    ShowFailure(error.what(), details);
    // A profile refused as it was read has left the listener serving.
    if (!restarted) {
      if (serving_item_) serving_item_->setChecked(true);
      return;
    }
    try {
      Serve(serving_item_, serving_);
    } catch (const std::exception& again) {
      ReportFailure(again.what());
    }
  }
}

void App::RestartListener() {
  // The old profile's scripts may finish, within the grace, and its
  // listener serves what it has taken in the background: the switch waits
  // for neither.
  php_->LetScriptsFinish(environment_.switch_grace);
  // The old profile's workers are no longer kept: they end once they have
  // served what they hold.
  site_workers_ = {};
  php_->SetWorkerCount(workers_.value_or(php::DefaultWorkerCount()));
  php_->SetWorkerLimits(worker_limits_);
  server_.Retire();
  server_.bindings.clear();
  server_.default_port = port_;
  server_.AddBinding().address = listen_;
  if (environment_.headless && request_log_) {
    if (!request_lines_) request_lines_ = std::make_unique<RequestLog>();
    server_.on_answered = [log = request_lines_.get()](
                              const http::Connection& connection, const http::Request& request,
                              int status_code) { log->Add(connection, request, status_code); };
  } else if (run_log_ && request_log_) {
    // With a display the lines are kept for the log window alone.
    server_.on_answered = [log = run_log_.get()](const http::Connection& connection,
                                                 const http::Request& request, int status_code) {
      try {
        log->Add(platform::LogKind::kRequest, RequestLine(connection, request, status_code));
      } catch (...) {
        // No memory for the line: it is lost, the request is not.
      }
    };
  } else {
    server_.on_answered = nullptr;
  }
  // Debian's engine serves in worker processes that accept on the
  // listener's sockets themselves; this process's listener takes
  // connections only while every worker is held up.
  server_.accept_gate = php_->ProgramGate();
  // The thread-safe engine runs a script on the connection thread that
  // read its request: those threads get the engine's stack.
  server_.thread_stack_bytes = php_->ConnectionThreadStackBytes();
  server_.SetActive(true);
  php::ServedSite site;
  site.settings = *site_.Settings();
  site_workers_ = php_->ServeBeside(server_, std::move(site));
}

void App::ShowFailure(const std::string& message, const std::string& details) {
  if (environment_.headless) {
    std::cerr << FailureLine(message) << std::endl;
  } else {
    QMessageBox box(QMessageBox::Critical, QGuiApplication::applicationDisplayName(),
                    QString::fromLocal8Bit(message), QMessageBox::Ok);
    if (!details.empty()) box.setInformativeText(QString::fromLocal8Bit(details));
    // Ctrl+C copies what the box says (to paste it into a report).
    QShortcut copy(QKeySequence::Copy, &box);
    connect(&copy, &QShortcut::activated, &box, [&box] {
      QGuiApplication::clipboard()->setText(box.text() + "\n\n" + box.informativeText());
    });
    // The tray icon's notification area may have made the icon the active
    // window; the box takes the input once it is shown.
    QTimer::singleShot(0, &box, [&box] { box.activateWindow(); });
    box.exec();
  }
}

void App::ReportFailure(const std::string& message, const std::string& details) {
  ShowFailure(message, details);
  Terminate(1);
}

void App::NoteFailedProfile(QAction* item, const std::string& profile, const std::string& message) {
  if (item) item->setIcon(WarningMark());
  if (run_log_) {
    run_log_->Add(platform::LogKind::kProblem,
                  "larkspire: [" + profile + "] was not applied: " + platform::SingleLine(message));
  }
}

std::uint16_t App::ServingPort() const {
  const auto ports = server_.BoundPorts();
  return ports.empty() ? static_cast<std::uint16_t>(port_) : ports.front();
}

std::string App::ServingUrl() const { return AddressOf(listen_, ServingPort()).url; }

std::uint64_t App::UnseenProblems() const {
  return run_log_ ? run_log_->ProblemCount() - problems_seen_ : 0;
}

void App::RefreshPanel() {
  const std::string address = AddressLine(serving_.name, AddressOf(listen_, ServingPort()));
  const std::string php =
      PhpLine({php_->Active(), php_->InactiveReason(), php_->EngineVersion(),
               php_->EngineThreadSafe(), php_->InWorkers(), php_->ScriptsAtOnce()});
  const std::uint64_t problems = UnseenProblems();
  panel_->Show(address, php, problems);
  if (environment_.headless) return;
  const QString tip = QString::fromStdString(ToolTipText(address, php, problems));
  const bool warns = problems > 0;
  if (tray_icon_->toolTip() == tip && icon_warns_ == warns) return;
  tray_icon_->setToolTip(tip);
  if (icon_warns_ != warns) {
    tray_icon_->setIcon(warns ? TrayPictureWithWarning() : TrayPicture());
    icon_warns_ = warns;
  }
  late_tray_->Refresh();
}

void App::ShowLog() {
  if (!run_log_) return;
  if (!log_window_) log_window_ = std::make_unique<LogWindow>(*run_log_);
  log_window_->Update();
  log_window_->show();
  log_window_->raise();
  log_window_->activateWindow();
  problems_seen_ = run_log_->ProblemCount();
  RefreshPanel();
}

void App::LogChanged() {
  run_log_->Acknowledge();
  // What an open window shows is seen.
  if (log_window_ && log_window_->isVisible()) {
    log_window_->Update();
    problems_seen_ = run_log_->ProblemCount();
  }
  RefreshPanel();
}

void App::Quit() { Terminate(0); }

void App::Terminate(int exit_status) {
  if (!requested_exit_) requested_exit_ = exit_status;
  // Before anything waits (the scripts' stop, the listener's end): a
  // connection attempt from now on is refused, here and in the workers,
  // and no worker is forked any more to accept on the dead sockets.
  server_.StopAccepting();
  site_workers_ = {};
  QCoreApplication::exit(exit_status);
}

}  // namespace larkspire::shell
