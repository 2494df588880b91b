#pragma once
// Running without a display.

#include <string>

namespace larkspire::shell {

// When neither DISPLAY nor WAYLAND_DISPLAY is set and no Qt platform is
// chosen, chooses Qt's offscreen platform (QT_QPA_PLATFORM). Call before
// the application object is made.
void choose_offscreen_without_display();

// Keeps Qt's own diagnostics (warnings about the environment, fonts,
// platform plugins) off standard error: the program writes nothing but its
// own lines. Fatal messages still get through.
void silence_qt_messages();

// True for the Qt platforms that show nothing a user could answer.
bool is_headless_platform(const std::string& platform_name);

}  // namespace larkspire::shell
