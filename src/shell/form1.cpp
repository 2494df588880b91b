#include "shell/form1.h"

#include <QAction>
#include <QActionGroup>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTimer>

#include <exception>
#include <iostream>
#include <utility>

#include "platform/ini_file.h"
#include "platform/program_path.h"
#include "shell/configuration_file.h"
#include "shell/messages.h"
#include "shell/profiles.h"
#include "shell/status_notifier_item.h"
#include "shell/tray_picture.h"

namespace larkspire::shell {

namespace {
// The administrator address the form gives its PHP runner.
constexpr const char* kFormServerAdmin = "admin@localhost";
}  // namespace

TForm1::TForm1(ShellEnvironment environment)
    : late_tray_(environment.headless ? nullptr : std::make_unique<LateStatusNotifierTray>()),
      CoolTrayIcon1(std::make_unique<QSystemTrayIcon>(tray_picture())),
      PopupMenu1(std::make_unique<QMenu>()),
      mconfiguracoes(PopupMenu1->addMenu(QString::fromUtf8("Configurações"))),
      Sair1(PopupMenu1->addAction(QStringLiteral("Sair"))),
      idPHPRunner1(std::make_unique<php::TidPHPRunner>()),
      site(idPHPRunner1.get()),
      environment_(std::move(environment)) {
  CreateComponents();
  LoadComponents();
}

TForm1::~TForm1() {
  // Before the members go (the listener first): running scripts are asked
  // to stop, so that none holds a connection thread the listener waits for.
  if (idPHPRunner1) idPHPRunner1->StopScripts();
}

void TForm1::CreateComponents() {
  mconfiguracoes->menuAction()->setVisible(false);
  connect(Sair1, &QAction::triggered, this, &TForm1::Sair1Click);
  CoolTrayIcon1->setContextMenu(PopupMenu1.get());

  idPHPRunner1->LibraryName = environment_.engine_library;
  idPHPRunner1->SetServer(&IdHTTPServer1);
  idPHPRunner1->ServerAdmin = kFormServerAdmin;
}

void TForm1::LoadComponents() {
  // The icon adds itself to the notification area; a failure is not
  // reported, and Qt adds it again when a notification area appears.
  if (!environment_.headless) {
    CoolTrayIcon1->show();
    late_tray_->Watch(CoolTrayIcon1.get(), PopupMenu1.get());
  }
  // The runner loads and starts the engine; a failure only leaves
  // EngineActive false, and .php files are then served as plain files.
  idPHPRunner1->Loaded();
}

std::string TForm1::ConfigurationFile() const {
  return configuration_file_.empty() ? platform::configuration_file_path(environment_.program_file)
                                     : configuration_file_;
}

void TForm1::FormCreate() {
  appdir = platform::directory_of(environment_.program_file);
  configuration_file_ =
      find_configuration_file(environment_.program_file, environment_.config_home);
  const auto profiles = menu_profiles(platform::IniFile::Load(ConfigurationFile()).ReadSections());
  if (profiles.empty()) {
    mudaconf(nullptr);
    return;
  }
  BuildProfileMenu(profiles);
  mudaconf(mconfiguracoes->actions().front());
}

void TForm1::BuildProfileMenu(const std::vector<std::string>& profiles) {
  mconfiguracoes->menuAction()->setVisible(true);
  profile_group_ = new QActionGroup(mconfiguracoes);
  profile_group_->setExclusive(true);
  for (const auto& name : profiles) {
    // "&" would mark an accelerator; the caption shows the name as it is.
    QAction* item = mconfiguracoes->addAction(QString::fromUtf8(name).replace('&', "&&"));
    item->setCheckable(true);
    item->setData(QByteArray::fromStdString(name));
    profile_group_->addAction(item);
    connect(item, &QAction::triggered, this, [this, item] { mudaconf(item); });
  }
}

void TForm1::mudaconf(QAction* item) {
  std::string profile(kDefaultProfile);
  if (item) {
    profile = item->data().toByteArray().toStdString();
    item->setChecked(true);
  }
  try {
    auto settings =
        read_profile(ConfigurationFile(), profile, appdir, environment_.working_directory);
    httpport = settings.httpport;
    rootdir.Store(std::move(settings.rootdir));
    site.fallback.Store(std::move(settings.fallback));
    request_log = settings.request_log;
    // Taken by the listener when restarthttpd activates it.
    IdHTTPServer1.RequestBodies.max_bytes = settings.maxbody;
  } catch (const std::exception& error) {
    ReportFailure(error.what());
    return;
  }
  restarthttpd();
}

void TForm1::restarthttpd() {
  try {
    IdHTTPServer1.SetActive(false);
    IdHTTPServer1.Bindings.Clear();
    IdHTTPServer1.SetDefaultPort(httpport);
    IdHTTPServer1.Bindings.Add();
    if (environment_.headless && request_log) {
      if (!request_lines) request_lines = std::make_unique<RequestLog>();
      IdHTTPServer1.OnAnswered = [log = request_lines.get()](
                                     const http::TIdContext& context,
                                     const http::TIdHTTPRequestInfo& request, int status_code) {
        log->Add(context, request, status_code);
      };
    } else {
      IdHTTPServer1.OnAnswered = nullptr;
    }
    IdHTTPServer1.SetActive(true);
  } catch (const std::exception& error) {
    ReportFailure(error.what());
    return;
  }
  if (environment_.headless) {
    const auto ports = IdHTTPServer1.BoundPorts();
    const auto port = ports.empty() ? static_cast<std::uint16_t>(httpport) : ports.front();
    std::cout << serving_line(*rootdir.Load(), port, configuration_file_) << std::endl;
  }
}

void TForm1::ReportFailure(const std::string& message) {
  if (environment_.headless) {
    std::cerr << failure_line(message) << std::endl;
  } else {
    QMessageBox box(QMessageBox::Critical, QGuiApplication::applicationDisplayName(),
                    QString::fromLocal8Bit(message), QMessageBox::Ok);
    // The tray icon's notification area may have made the icon the active
    // window; the box takes the input once it is shown.
    QTimer::singleShot(0, &box, [&box] { box.activateWindow(); });
    box.exec();
  }
  Terminate(1);
}

void TForm1::Sair1Click() { Terminate(0); }

void TForm1::Terminate(int exit_status) {
  if (!requested_exit_) requested_exit_ = exit_status;
  QCoreApplication::exit(exit_status);
}

}  // namespace larkspire::shell
