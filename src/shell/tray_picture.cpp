/*
 * Builds multi-size icons from bundled PNG files and paints a warning triangle in code. The
 * triangle scales with the box it is given, so the same painter serves as a corner badge and as a
 * picture of its own. QPixmap needs a QGuiApplication, so the warning icons can be made only once
 * one exists.
 */
#include "shell/tray_picture.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>
#include <QRectF>
#include <QSize>
#include <QString>

namespace larkspire::shell {

namespace {

constexpr int kSizes[] = {16, 22, 24, 32, 48};

QString PictureFile(int size) {
  return QStringLiteral(":/larkspire/icons/larkspire_%1.png").arg(size);
}

// A warning triangle filling `box`: yellow, a black outline and "!".
void PaintWarning(QPainter& painter, const QRectF& box) {
  // A box 9.92 wide gets the minimum of 1 px, one 22 wide gets 2.2 px.
  const qreal line = qMax<qreal>(1.0, box.width() / 10.0);
  QPainterPath triangle;
  // Corners sit half a line inside the box, so the outline with its round joins stays within it.
  triangle.moveTo(box.center().x(), box.top() + line / 2);
  triangle.lineTo(box.right() - line / 2, box.bottom() - line / 2);
  triangle.lineTo(box.left() + line / 2, box.bottom() - line / 2);
  triangle.closeSubpath();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(Qt::black, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(QColor(0xFF, 0xC8, 0x00));
  painter.drawPath(triangle);
  // The mark: a bar and a dot on the triangle's axis.
  const qreal x = box.center().x();
  // The flat cap stops the bar at 0.66 of the height, leaving a gap before the dot.
  painter.setPen(QPen(Qt::black, line * 1.3, Qt::SolidLine, Qt::FlatCap));
  painter.drawLine(QPointF(x, box.top() + box.height() * 0.38),
                   QPointF(x, box.top() + box.height() * 0.66));
  painter.drawPoint(QPointF(x, box.top() + box.height() * 0.80));
}

}  // namespace

QIcon TrayPicture() {
  QIcon icon;
  for (int size : kSizes) icon.addFile(PictureFile(size), QSize(size, size));
  return icon;
}

QIcon TrayPictureWithWarning() {
  QIcon icon;
  for (int size : kSizes) {
    QPixmap picture(PictureFile(size));
    QPainter painter(&picture);
    const qreal mark = size * 0.62;
    // At size 16 the mark is 9.92 px wide and starts at 6.08, ending flush with the lower right
    // corner.
    PaintWarning(painter, QRectF(size - mark, size - mark, mark, mark));
    painter.end();
    icon.addPixmap(picture);
  }
  return icon;
}

QIcon WarningMark() {
  QIcon icon;
  for (int size : {16, 22}) {
    QPixmap picture(size, size);
    // A new QPixmap holds undefined pixels until filled.
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    PaintWarning(painter, QRectF(0, 0, size, size));
    painter.end();
    icon.addPixmap(picture);
  }
  return icon;
}

}  // namespace larkspire::shell
