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

#include "handler/command_get.h"
#include "platform/ini_file.h"
#include "platform/program_path.h"
#include "shell/messages.h"
#include "shell/profiles.h"

namespace larkspire::shell {

namespace {
// The administrator address the form gives its PHP runner.
constexpr const char* kFormServerAdmin = "admin@localhost";
}  // namespace

TForm1::TForm1(ShellEnvironment environment) : environment_(std::move(environment)) {
  CreateComponents();
  LoadComponents();
}

TForm1::~TForm1() {
  // 1. The listener: every connection closed, every connection thread ended.
  try {
    if (IdHTTPServer1) IdHTTPServer1->SetActive(false);
  } catch (const std::exception&) {
    // The process is ending; nothing is left to report to.
  }
  // 2. The PHP runner shuts the engine down here, once no connection thread
  //    can still be running a script.
  idPHPRunner1.reset();
  // 3. The menu and its items.
  if (CoolTrayIcon1) CoolTrayIcon1->setContextMenu(nullptr);
  mconfiguracoes = nullptr;
  Sair1 = nullptr;
  PopupMenu1.reset();
  profile_group_.reset();
  // 4. The icon leaves the notification area.
  if (CoolTrayIcon1) CoolTrayIcon1->hide();
  CoolTrayIcon1.reset();
  IdHTTPServer1.reset();
}

void TForm1::CreateComponents() {
  CoolTrayIcon1 = std::make_unique<QSystemTrayIcon>(QIcon(QStringLiteral(":/larkspire/larkspire_tray.png")));

  PopupMenu1 = std::make_unique<QMenu>();
  mconfiguracoes = PopupMenu1->addMenu(QString::fromUtf8("Configurações"));
  mconfiguracoes->menuAction()->setVisible(false);
  Sair1 = PopupMenu1->addAction(QStringLiteral("Sair"));
  connect(Sair1, &QAction::triggered, this, &TForm1::Sair1Click);
  CoolTrayIcon1->setContextMenu(PopupMenu1.get());

  IdHTTPServer1 = std::make_unique<http::TIdHTTPServer>();
  IdHTTPServer1->ServerSoftware = "Larkspire";
  IdHTTPServer1->OnCommandGet = [this](http::TIdContext& context, http::TIdHTTPRequestInfo& request,
                                       http::TIdHTTPResponseInfo& response) {
    IdHTTPServer1CommandGet(context, request, response);
  };

  idPHPRunner1 = std::make_unique<php::TidPHPRunner>();
  idPHPRunner1->LibraryName = environment_.engine_library;
  idPHPRunner1->SetServer(IdHTTPServer1.get());
  idPHPRunner1->ServerAdmin = kFormServerAdmin;
}

void TForm1::LoadComponents() {
  // The icon adds itself to the notification area; a failure is not
  // reported, and Qt adds it again when a notification area appears.
  if (!environment_.headless) CoolTrayIcon1->show();
  // The runner loads and starts the engine; a failure only leaves
  // EngineActive false, and .php files are then served as plain files.
  idPHPRunner1->Loaded();
}

void TForm1::IdHTTPServer1CommandGet(http::TIdContext& AContext,
                                     http::TIdHTTPRequestInfo& ARequestInfo,
                                     http::TIdHTTPResponseInfo& AResponseInfo) {
  // One whole value of rootdir for the whole request.
  const auto root = rootdir.Load();
  handler::IdHTTPServer1CommandGet(AContext, ARequestInfo, AResponseInfo, *root,
                                   IdHTTPServer1->MIMETable(), idPHPRunner1.get(), &sort_keys);
}

std::string TForm1::ConfigurationFile() const {
  return platform::configuration_file_path(environment_.program_file);
}

void TForm1::FormCreate() {
  appdir = platform::directory_of(environment_.program_file);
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
  profile_group_ = std::make_unique<QActionGroup>(nullptr);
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
  } catch (const std::exception& error) {
    ReportFailure(error.what());
    return;
  }
  restarthttpd();
}

void TForm1::restarthttpd() {
  try {
    IdHTTPServer1->SetActive(false);
    IdHTTPServer1->Bindings.Clear();
    IdHTTPServer1->SetDefaultPort(httpport);
    IdHTTPServer1->Bindings.Add();
    IdHTTPServer1->SetActive(true);
  } catch (const std::exception& error) {
    ReportFailure(error.what());
    return;
  }
  if (environment_.headless) {
    const auto ports = IdHTTPServer1->BoundPorts();
    const auto port = ports.empty() ? static_cast<std::uint16_t>(httpport) : ports.front();
    std::cout << serving_line(*rootdir.Load(), port) << std::endl;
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
