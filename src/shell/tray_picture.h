#pragma once
// The tray icon's picture: two plugs joined by a cable, drawn at the sizes
// notification areas ask for (16, 22, 24, 32 and 48 px) from one drawing
// (resources/make_tray_icon.py), kept in the program's Qt resources.

#include <QIcon>

namespace larkspire::shell {

QIcon TrayPicture();

}  // namespace larkspire::shell
