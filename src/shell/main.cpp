// larkspire: a desktop HTTP server that lives in the notification area.

#include <QApplication>

#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "php/gateway.h"
#include "php/zygote.h"
#include "platform/allocator.h"
#include "platform/error_output.h"
#include "platform/path_expand.h"
#include "platform/program_path.h"
#include "shell/app.h"
#include "shell/command_line.h"
#include "shell/configuration_file.h"
#include "shell/first_start.h"
#include "shell/first_start_window.h"
#include "shell/headless.h"
#include "shell/quit_on_signals.h"

int main(int argc, char* argv[]) {
  using namespace larkspire;
  switch (shell::ReadCommandLine(std::vector<std::string>(argv + 1, argv + argc))) {
    case shell::CommandLineRequest::kHelp:
      std::cout << shell::UsageText(platform::ProgramFilePath(), shell::UserConfigurationHome());
      return 0;
    case shell::CommandLineRequest::kVersion: {
      php::Gateway gateway("Larkspire");
      gateway.Start();
      std::cout << shell::VersionText(gateway.library_name, gateway.EngineVersion(),
                                      gateway.EngineThreadSafe());
      return 0;
    }
    case shell::CommandLineRequest::kRun: break;
  }
  // Before any thread or worker process starts: they all allocate under it.
  platform::ReturnFreedMemoryPromptly();
  // Before any thread starts (Qt's, the engine's, the server's): they all
  // inherit the mask.
  const sigset_t quit_signals = shell::BlockQuitSignals();
  // While the process has its one thread: the engine's worker processes
  // are forked from it. Without it, every engine runs in this process.
  std::unique_ptr<php::Zygote> zygote;
  try {
    zygote = php::Zygote::Fork();
  } catch (const std::exception& error) {
    platform::WriteErrorLine("larkspire: " + platform::SingleLine(error.what()));
  }
  // Taken before anything can change it (a PHP script may).
  const std::string working_directory = platform::CurrentWorkingDirectory();
  shell::ChooseOffscreenWithoutDisplay();
  shell::SilenceQtMessages();

  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("larkspire"));
  QApplication::setApplicationDisplayName(QStringLiteral("larkspire"));
  QApplication::setQuitOnLastWindowClosed(false);
  // What Qt did not take of the command line.
  for (int i = 1; i < argc; ++i) platform::WriteErrorLine(shell::IgnoredArgumentLine(argv[i]));

  shell::AppEnvironment environment{
      .program_file = platform::ProgramFilePath(),
      .working_directory = working_directory,
      .headless = shell::IsHeadlessPlatform(QApplication::platformName().toStdString()),
      .config_home = shell::UserConfigurationHome(),
      .zygote = std::move(zygote)};
  // Made before any window, so that a signal also ends the first start.
  shell::App* running = nullptr;
  bool quit_before_start = false;
  shell::QuitOnSignals quit_on_signals(quit_signals, [&running, &quit_before_start] {
    if (running) {
      running->Quit();
    } else {
      quit_before_start = true;
      QApplication::closeAllWindows();
    }
  });
  // With a display and no configuration file anywhere, the user is offered
  // one; the application then finds it as it would any other.
  if (!environment.headless && !environment.config_home.empty() &&
      shell::FindConfigurationFile(environment.program_file, environment.config_home).empty()) {
    shell::OfferFirstStart(
        shell::UserConfigurationFile(environment.config_home), platform::UserHomeFolder(),
        shell::NextFreePort(shell::FirstStartPortToTry(), shell::LoopbackPortIsFree));
    if (quit_before_start) return 0;
  }
  shell::App app(std::move(environment));
  running = &app;
  app.Start();
  if (auto status = app.RequestedExit()) return *status;
  return QApplication::exec();
}
