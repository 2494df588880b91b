#pragma once
// The tray icon's picture: two plugs joined by a cable, drawn at the sizes
// notification areas ask for (16, 22, 24, 32 and 48 px) from one drawing
// (resources/make_tray_icon.py), kept in the program's Qt resources.

#include <QIcon>

namespace larkspire::shell {

QIcon TrayPicture();
// The same picture with a warning mark (a yellow triangle with "!") over
// its lower right corner: the program has problems to look at.
QIcon TrayPictureWithWarning();
// The warning mark alone (16 and 22 px), for a menu item.
QIcon WarningMark();

}  // namespace larkspire::shell
