/*
 * Keeps Qt usable without a display: picks the offscreen platform through the environment, drops
 * Qt's non-fatal messages, and tells from a platform name whether anything can be shown.
 */
#include "shell/headless.h"

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

namespace larkspire::shell {

namespace {

// A variable that exists but is empty counts as unset.
bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

void SilenceQtMessages() {
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtFatalMsg) std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
  });
}

void ChooseOffscreenWithoutDisplay() {
  // A platform already named in QT_QPA_PLATFORM is left as it is.
  if (!IsSet("DISPLAY") && !IsSet("WAYLAND_DISPLAY") && !IsSet("QT_QPA_PLATFORM")) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
}

bool IsHeadlessPlatform(const std::string& platform_name) {
  return platform_name == "offscreen" || platform_name == "minimal";
}

}  // namespace larkspire::shell
