/*
 * Puts the tray icon on the session bus as a StatusNotifierItem when a watcher appears after Qt
 * has settled for another kind of icon. LateStatusNotifierTray looks for a registered host once,
 * when it is constructed, and Watch then waits for the watcher unless Qt's own item is on the bus.
 * When one appears, a StatusNotifierItem is built from the QSystemTrayIcon, exported with its
 * menu, and announced, and the Qt icon is hidden. The Qt icon stays the source of icon and
 * tooltip: after changing it, Refresh must be called to pass the change on.
 */
#include "shell/status_notifier_item.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QImage>
#include <QMenu>
#include <QPoint>
#include <QSystemTrayIcon>
#include <QtEndian>

#include <utility>

#include "shell/dbus_menu.h"

namespace larkspire::shell {

namespace {

// Serves as both the watcher's bus name and its interface name.
const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kMenuPath = QStringLiteral("/MenuBar");

// Every size the icon has, as the protocol wants it.
DBusImageList PixmapsOf(const QIcon& icon) {
  DBusImageList images;
  for (const QSize& size : icon.availableSizes()) {
    // Width and height are later taken from the image, not from `size`, since an icon may return a
    // pixmap of another size than asked for.
    const QImage image = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
    DBusImage picture{image.width(), image.height(), QByteArray()};
    // Four bytes a pixel, so 22 by 22 takes 1936 bytes. The cast comes first so that the product
    // is not computed in int.
    picture.pixels.resize(static_cast<qsizetype>(image.width()) * image.height() * 4);
    for (int y = 0; y < image.height(); ++y) {
      // The protocol wants the bytes in the order A, R, G, B on every machine: the pixel
      // 0x80FF0000 becomes 80 FF 00 00. Row y starts at y * width * 4, so row 2 of a 22-pixel icon
      // starts at byte 176.
      qToBigEndian<quint32>(image.constScanLine(y), image.width(),
                            picture.pixels.data() + static_cast<qsizetype>(y) * image.width() * 4);
    }
    images.append(std::move(picture));
  }
  return images;
}

// What Qt looks at when it makes its first tray icon: a watcher whose
// introspected property says a host is registered.
bool StatusNotifierHostRegistered() {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusInterface watcher(kWatcherService, kWatcherPath, kWatcherService, bus);
  // A watcher without the property gives an invalid variant, which reads as false.
  return watcher.isValid() && watcher.property("IsStatusNotifierHostRegistered").toBool();
}

}  // namespace

StatusNotifierItem::StatusNotifierItem(const QIcon& icon, QMenu* menu)
    : pixmaps_(PixmapsOf(icon)),
      adaptor_(new StatusNotifierItemAdaptor(this)),  // owned by this object
      menu_(menu),
      dbus_menu_(std::make_unique<DBusMenu>(menu)) {
  new DBusMenuAdaptor(dbus_menu_.get());  // owned by the menu's object
}

void StatusNotifierItem::SetIcon(const QIcon& icon) {
  pixmaps_ = PixmapsOf(icon);
  // The signal carries no image; the host answers it by reading IconPixmap again, so pixmaps_ must
  // be replaced first.
  emit adaptor_->NewIcon();
}

void StatusNotifierItem::SetToolTip(const QString& text) {
  // An unchanged text sends no signal, so Refresh may run often without making the host read the
  // tooltip again.
  if (text == tool_tip_) return;
  tool_tip_ = text;
  emit adaptor_->NewToolTip();
}

StatusNotifierItem::~StatusNotifierItem() {
  if (!published_) return;
  auto bus = QDBusConnection::sessionBus();
  bus.unregisterObject(kMenuPath);
  bus.unregisterObject(kItemPath);
}

// Exports both objects or neither: if the menu's path cannot be registered, the item's is taken
// back. published_ is set only when both succeed, and the destructor relies on it.
bool StatusNotifierItem::Publish() {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  if (!bus.registerObject(kItemPath, this, QDBusConnection::ExportAdaptors)) return false;
  if (!bus.registerObject(kMenuPath, dbus_menu_.get(), QDBusConnection::ExportAdaptors)) {
    bus.unregisterObject(kItemPath);
    return false;
  }
  published_ = true;
  return true;
}

void StatusNotifierItem::RegisterWithWatcher() const {
  auto bus = QDBusConnection::sessionBus();
  auto call = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kWatcherService,
                                             QStringLiteral("RegisterStatusNotifierItem"));
  // The connection's unique name, such as ":1.42", identifies the item; given a bus name, the
  // watcher expects the object at the standard path, kItemPath. The host may read it at once, so
  // Publish must come first.
  call << bus.baseService();
  // The answer is not waited for: a watcher that fails leaves no icon,
  // which is not reported.
  bus.asyncCall(call);
}

void StatusNotifierItem::ShowMenu(int x, int y) const {
  if (menu_) menu_->popup(QPoint(x, y));
}

StatusNotifierItemAdaptor::StatusNotifierItemAdaptor(StatusNotifierItem* item)
    : QDBusAbstractAdaptor(item), item_(item) {}

QDBusObjectPath StatusNotifierItemAdaptor::Menu() const { return QDBusObjectPath(kMenuPath); }

DBusImageList StatusNotifierItemAdaptor::IconPixmap() const { return item_->Pixmaps(); }

DBusToolTip StatusNotifierItemAdaptor::ToolTip() const {
  // An empty text gives a wholly empty tooltip, not one showing the title alone.
  if (item_->ToolTipText().isEmpty()) return {};
  return {QString(), {}, Title(), item_->ToolTipText()};
}

void StatusNotifierItemAdaptor::ContextMenu(int x, int y) { item_->ShowMenu(x, y); }

LateStatusNotifierTray::LateStatusNotifierTray()
    : qt_tray_on_bus_(StatusNotifierHostRegistered()) {}

LateStatusNotifierTray::~LateStatusNotifierTray() = default;

void LateStatusNotifierTray::Watch(QSystemTrayIcon* tray, QMenu* menu) {
  // Qt's own item speaks to watchers that come back by itself.
  if (qt_tray_on_bus_ || tray_) return;
  // Set before the bus is tested, so a later call returns above even if this one found no bus. The
  // tray is used through this pointer whenever a watcher appears, so it must live that long.
  tray_ = tray;
  menu_ = menu;
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  watch_.setConnection(bus);
  watch_.setWatchMode(QDBusServiceWatcher::WatchForRegistration);
  watch_.addWatchedService(kWatcherService);
  // Connected before the check below, so no arrival is missed. If both report the same watcher,
  // the second call finds item_ set and merely registers again.
  connect(&watch_, &QDBusServiceWatcher::serviceRegistered, this,
          &LateStatusNotifierTray::WatcherAppeared);
  // The watcher may have come between the first look and the watch.
  if (bus.interface() && bus.interface()->isServiceRegistered(kWatcherService)) WatcherAppeared();
}

void LateStatusNotifierTray::Refresh() {
  // Nothing is lost before an item exists: WatcherAppeared reads the tray's current icon and
  // tooltip itself.
  if (!item_) return;
  item_->SetIcon(tray_->icon());
  item_->SetToolTip(tray_->toolTip());
}

void LateStatusNotifierTray::WatcherAppeared() {
  if (item_) {
    // A watcher that restarted forgets its items.
    item_->RegisterWithWatcher();
    return;
  }
  // Registering the types again is harmless.
  RegisterStatusNotifierTypes();
  RegisterDbusMenuTypes();
  auto item = std::make_unique<StatusNotifierItem>(tray_->icon(), menu_);
  item->SetToolTip(tray_->toolTip());
  // On failure item_ stays empty and the Qt icon stays visible; the next appearance of a watcher
  // tries again from the start.
  if (!item->Publish()) return;
  item_ = std::move(item);
  // The desktop now shows the item; the XEmbed icon would be a second one.
  tray_->hide();
  item_->RegisterWithWatcher();
}

// Must run before values of these types are sent over the bus, since QtDBus can marshal only
// registered types.
void RegisterStatusNotifierTypes() {
  qDBusRegisterMetaType<DBusImage>();
  qDBusRegisterMetaType<DBusImageList>();
  qDBusRegisterMetaType<DBusToolTip>();
}

// The field order is the wire format, (iiay), and must match the reading operator below.
QDBusArgument& operator<<(QDBusArgument& argument, const DBusImage& image) {
  argument.beginStructure();
  argument << image.width << image.height << image.pixels;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusImage& image) {
  argument.beginStructure();
  argument >> image.width >> image.height >> image.pixels;
  argument.endStructure();
  return argument;
}

// On the wire this is (sa(iiay)ss): icon name, images, title, text. A changed order would no
// longer match the signature hosts expect.
QDBusArgument& operator<<(QDBusArgument& argument, const DBusToolTip& tip) {
  argument.beginStructure();
  argument << tip.icon_name << tip.images << tip.title << tip.text;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusToolTip& tip) {
  argument.beginStructure();
  argument >> tip.icon_name >> tip.images >> tip.title >> tip.text;
  argument.endStructure();
  return argument;
}

}  // namespace larkspire::shell
