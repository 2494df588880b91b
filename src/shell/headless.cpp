#include "shell/headless.h"

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

namespace larkspire::shell {

namespace {

bool is_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

void silence_qt_messages() {
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtFatalMsg) std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
  });
}

void choose_offscreen_without_display() {
  if (!is_set("DISPLAY") && !is_set("WAYLAND_DISPLAY") && !is_set("QT_QPA_PLATFORM")) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
}

bool is_headless_platform(const std::string& platform_name) {
  return platform_name == "offscreen" || platform_name == "minimal";
}

}  // namespace larkspire::shell
