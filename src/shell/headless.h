#pragma once
// Running without a display.

#include <string>

namespace larkspire::shell {

// When neither DISPLAY nor WAYLAND_DISPLAY is set and no Qt platform is
// chosen, chooses Qt's offscreen platform (QT_QPA_PLATFORM). Call before
// the application object is made.
void ChooseOffscreenWithoutDisplay();

// Keeps Qt's own diagnostics (warnings about the environment, fonts,
// platform plugins) off standard error: the program writes nothing but its
// own lines. Fatal messages still get through.
void SilenceQtMessages();

// True for the Qt platforms that show nothing a user could answer.
bool IsHeadlessPlatform(const std::string& platform_name);

}  // namespace larkspire::shell
