#pragma once
// The tray icon on a desktop whose StatusNotifierItem watcher
// (org.kde.StatusNotifierWatcher) comes onto the session bus only after the
// program started: an autostart that races the desktop shell, or GNOME's
// AppIndicator extension. Qt decides once per process, when its first tray
// icon is made, whether it speaks StatusNotifierItem or XEmbed; a watcher
// that appears later would never see the icon. LateStatusNotifierTray
// watches the bus for the watcher's name and, when it appears while Qt's
// icon is not on the bus, publishes the icon itself as a
// StatusNotifierItem with the same menu, and takes the XEmbed icon away.

#include <QByteArray>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QIcon>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace larkspire::shell {

class DBusMenu;
class StatusNotifierItemAdaptor;

// One picture of the icon: ARGB32 pixels in network byte order.
struct DBusImage {
  int width = 0;
  int height = 0;
  QByteArray pixels;
};
using DBusImageList = QList<DBusImage>;

struct DBusToolTip {
  QString icon_name;
  DBusImageList images;
  QString title;
  QString text;
};

// The item: its icon and its menu, published at /StatusNotifierItem and
// /MenuBar on the session bus.
class StatusNotifierItem : public QObject {
  Q_OBJECT

 public:
  StatusNotifierItem(const QIcon& icon, QMenu* menu);
  ~StatusNotifierItem() override;
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Puts the item and its menu on the bus; false when a path is taken.
  bool Publish();
  // Tells the watcher about the item (again, after the watcher restarted).
  void RegisterWithWatcher() const;

  const DBusImageList& Pixmaps() const { return pixmaps_; }
  const QString& ToolTipText() const { return tool_tip_; }
  void ShowMenu(int x, int y) const;
  // A new picture or tooltip; the host is told.
  void SetIcon(const QIcon& icon);
  void SetToolTip(const QString& text);

 private:
  DBusImageList pixmaps_;
  QString tool_tip_;
  StatusNotifierItemAdaptor* adaptor_;  // owned by this object
  QPointer<QMenu> menu_;
  std::unique_ptr<DBusMenu> dbus_menu_;
  bool published_ = false;
};

// The org.kde.StatusNotifierItem interface of an item.
class StatusNotifierItemAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
  // The introspection XML as it reads, one element a line.
  // clang-format off
  Q_CLASSINFO("D-Bus Introspection", ""
"  <interface name=\"org.kde.StatusNotifierItem\">\n"
"    <property access=\"read\" type=\"s\" name=\"Category\"/>\n"
"    <property access=\"read\" type=\"s\" name=\"Id\"/>\n"
"    <property access=\"read\" type=\"s\" name=\"Title\"/>\n"
"    <property access=\"read\" type=\"s\" name=\"Status\"/>\n"
"    <property access=\"read\" type=\"i\" name=\"WindowId\"/>\n"
"    <property access=\"read\" type=\"s\" name=\"IconThemePath\"/>\n"
"    <property access=\"read\" type=\"o\" name=\"Menu\"/>\n"
"    <property access=\"read\" type=\"b\" name=\"ItemIsMenu\"/>\n"
"    <property access=\"read\" type=\"s\" name=\"IconName\"/>\n"
"    <property access=\"read\" type=\"a(iiay)\" name=\"IconPixmap\"/>\n"
"    <property access=\"read\" type=\"s\" name=\"OverlayIconName\"/>\n"
"    <property access=\"read\" type=\"a(iiay)\" name=\"OverlayIconPixmap\"/>\n"
"    <property access=\"read\" type=\"s\" name=\"AttentionIconName\"/>\n"
"    <property access=\"read\" type=\"a(iiay)\" name=\"AttentionIconPixmap\"/>\n"
"    <property access=\"read\" type=\"s\" name=\"AttentionMovieName\"/>\n"
"    <property access=\"read\" type=\"(sa(iiay)ss)\" name=\"ToolTip\"/>\n"
"    <method name=\"ContextMenu\">\n"
"      <arg direction=\"in\" type=\"i\" name=\"x\"/>\n"
"      <arg direction=\"in\" type=\"i\" name=\"y\"/>\n"
"    </method>\n"
"    <method name=\"Activate\">\n"
"      <arg direction=\"in\" type=\"i\" name=\"x\"/>\n"
"      <arg direction=\"in\" type=\"i\" name=\"y\"/>\n"
"    </method>\n"
"    <method name=\"SecondaryActivate\">\n"
"      <arg direction=\"in\" type=\"i\" name=\"x\"/>\n"
"      <arg direction=\"in\" type=\"i\" name=\"y\"/>\n"
"    </method>\n"
"    <method name=\"Scroll\">\n"
"      <arg direction=\"in\" type=\"i\" name=\"delta\"/>\n"
"      <arg direction=\"in\" type=\"s\" name=\"orientation\"/>\n"
"    </method>\n"
"    <signal name=\"NewTitle\"/>\n"
"    <signal name=\"NewIcon\"/>\n"
"    <signal name=\"NewAttentionIcon\"/>\n"
"    <signal name=\"NewOverlayIcon\"/>\n"
"    <signal name=\"NewToolTip\"/>\n"
"    <signal name=\"NewStatus\">\n"
"      <arg type=\"s\" name=\"status\"/>\n"
"    </signal>\n"
"  </interface>\n")
  // clang-format on
  Q_PROPERTY(QString Category READ Category)
  Q_PROPERTY(QString Id READ Id)
  Q_PROPERTY(QString Title READ Title)
  Q_PROPERTY(QString Status READ Status)
  Q_PROPERTY(int WindowId READ WindowId)
  Q_PROPERTY(QString IconThemePath READ Empty)
  Q_PROPERTY(QDBusObjectPath Menu READ Menu)
  Q_PROPERTY(bool ItemIsMenu READ ItemIsMenu)
  Q_PROPERTY(QString IconName READ Empty)
  Q_PROPERTY(larkspire::shell::DBusImageList IconPixmap READ IconPixmap)
  Q_PROPERTY(QString OverlayIconName READ Empty)
  Q_PROPERTY(larkspire::shell::DBusImageList OverlayIconPixmap READ NoPixmap)
  Q_PROPERTY(QString AttentionIconName READ Empty)
  Q_PROPERTY(larkspire::shell::DBusImageList AttentionIconPixmap READ NoPixmap)
  Q_PROPERTY(QString AttentionMovieName READ Empty)
  Q_PROPERTY(larkspire::shell::DBusToolTip ToolTip READ ToolTip)

 public:
  explicit StatusNotifierItemAdaptor(StatusNotifierItem* item);

  QString Category() const { return QStringLiteral("ApplicationStatus"); }
  QString Id() const { return QStringLiteral("larkspire"); }
  QString Title() const { return QStringLiteral("larkspire"); }
  QString Status() const { return QStringLiteral("Active"); }
  int WindowId() const { return 0; }
  QString Empty() const { return {}; }
  QDBusObjectPath Menu() const;
  // A left click does nothing; the menu opens on the right button.
  bool ItemIsMenu() const { return false; }
  DBusImageList IconPixmap() const;
  DBusImageList NoPixmap() const { return {}; }
  // The tooltip: the title and the text the program's icon has.
  DBusToolTip ToolTip() const;

 public slots:
  void ContextMenu(int x, int y);
  void Activate(int, int) {}
  void SecondaryActivate(int, int) {}
  void Scroll(int, const QString&) {}

 signals:
  void NewTitle();
  void NewIcon();
  void NewAttentionIcon();
  void NewOverlayIcon();
  void NewToolTip();
  void NewStatus(const QString& status);

 private:
  StatusNotifierItem* item_;
};

// Watches the session bus for the watcher and publishes the item when it
// appears while the Qt tray icon is not on the bus.
class LateStatusNotifierTray : public QObject {
  Q_OBJECT

 public:
  // Looks, as Qt will, whether a watcher with a host is on the bus: make
  // it right before the first QSystemTrayIcon, so that both see the same.
  LateStatusNotifierTray();
  ~LateStatusNotifierTray() override;

  // Starts watching for the watcher, for `tray`, whose menu is `menu`; both
  // belong to the caller and outlive this object.
  void Watch(QSystemTrayIcon* tray, QMenu* menu);
  // The tray's picture or tooltip changed: the item published takes them.
  void Refresh();

 private:
  void WatcherAppeared();

  bool qt_tray_on_bus_;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* menu_ = nullptr;
  QDBusServiceWatcher watch_;
  std::unique_ptr<StatusNotifierItem> item_;
};

// Registers the D-Bus types of the item; call once before publishing one.
void RegisterStatusNotifierTypes();

QDBusArgument& operator<<(QDBusArgument& argument, const DBusImage& image);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusImage& image);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusToolTip& tip);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusToolTip& tip);

}  // namespace larkspire::shell

Q_DECLARE_METATYPE(larkspire::shell::DBusImage)
Q_DECLARE_METATYPE(larkspire::shell::DBusToolTip)
