/*
 * Fills one QIcon with a PNG per size, each registered under its pixel size for Qt to choose from.
 */
#include "shell/tray_picture.h"

#include <QSize>
#include <QString>

namespace larkspire::shell {

QIcon TrayPicture() {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48}) {
    icon.addFile(QStringLiteral(":/larkspire/icons/larkspire_%1.png").arg(size), QSize(size, size));
  }
  return icon;
}

}  // namespace larkspire::shell
