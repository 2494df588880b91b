#pragma once
// A QMenu published on the session bus with the com.canonical.dbusmenu
// interface, the way StatusNotifierItem hosts show an item's menu. Every
// action of the menu and of its submenus is an entry; a "clicked" event
// triggers the action, and the host is told to read the layout again when
// an action changes (a profile checked, an entry shown or hidden).

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusVariant>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

#include <map>

class QAction;
class QMenu;

namespace larkspire::shell {

// One entry with its properties and, for a submenu, its entries.
struct DBusMenuLayoutItem {
  int id = 0;
  QVariantMap properties;
  QList<DBusMenuLayoutItem> children;
};

// The properties of one entry, as GetGroupProperties answers them.
struct DBusMenuItemProperties {
  int id = 0;
  QVariantMap properties;
};

// One event of EventGroup.
struct DBusMenuEvent {
  int id = 0;
  QString event_id;
  QDBusVariant data;
  uint timestamp = 0;
};

// The menu's entries; id 0 is the menu itself.
class DBusMenu : public QObject {
  Q_OBJECT

 public:
  explicit DBusMenu(QMenu* menu);

  // The entry and its entries down to `depth` levels (-1: all). Actions
  // added to the menu since the last look get their ids here.
  DBusMenuLayoutItem Layout(int parent_id, int depth);
  QVariantMap Properties(int id) const;
  // Triggers the action of the entry once control is back in the event
  // loop (the bus call is answered first). False for an unknown id.
  bool Click(int id);
  uint Revision() const { return revision_; }

 signals:
  void LayoutChanged(uint revision);

 private:
  // The action's id; one seen for the first time gets the next one, and its
  // changes are watched.
  int IdOf(QAction* action);
  void Changed();

  QPointer<QMenu> menu_;
  // Entry ids, given in the order the actions are first seen; the actions
  // belong to the menu.
  std::map<int, QPointer<QAction>> actions_;
  int next_id_ = 1;
  uint revision_ = 1;
};

// The com.canonical.dbusmenu interface of a DBusMenu.
class DBusMenuAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
  // The introspection XML as it reads, one element a line.
  // clang-format off
  Q_CLASSINFO("D-Bus Introspection", ""
"  <interface name=\"com.canonical.dbusmenu\">\n"
"    <property name=\"Version\" type=\"u\" access=\"read\"/>\n"
"    <property name=\"TextDirection\" type=\"s\" access=\"read\"/>\n"
"    <property name=\"Status\" type=\"s\" access=\"read\"/>\n"
"    <property name=\"IconThemePath\" type=\"as\" access=\"read\"/>\n"
"    <method name=\"GetLayout\">\n"
"      <arg type=\"i\" name=\"parentId\" direction=\"in\"/>\n"
"      <arg type=\"i\" name=\"recursionDepth\" direction=\"in\"/>\n"
"      <arg type=\"as\" name=\"propertyNames\" direction=\"in\"/>\n"
"      <arg type=\"u\" name=\"revision\" direction=\"out\"/>\n"
"      <arg type=\"(ia{sv}av)\" name=\"layout\" direction=\"out\"/>\n"
"      <annotation name=\"org.qtproject.QtDBus.QtTypeName.Out1\" value=\"larkspire::shell::DBusMenuLayoutItem\"/>\n"
"    </method>\n"
"    <method name=\"GetGroupProperties\">\n"
"      <arg type=\"ai\" name=\"ids\" direction=\"in\"/>\n"
"      <annotation name=\"org.qtproject.QtDBus.QtTypeName.In0\" value=\"QList&lt;int&gt;\"/>\n"
"      <arg type=\"as\" name=\"propertyNames\" direction=\"in\"/>\n"
"      <arg type=\"a(ia{sv})\" name=\"properties\" direction=\"out\"/>\n"
"      <annotation name=\"org.qtproject.QtDBus.QtTypeName.Out0\" value=\"QList&lt;larkspire::shell::DBusMenuItemProperties&gt;\"/>\n"
"    </method>\n"
"    <method name=\"GetProperty\">\n"
"      <arg type=\"i\" name=\"id\" direction=\"in\"/>\n"
"      <arg type=\"s\" name=\"name\" direction=\"in\"/>\n"
"      <arg type=\"v\" name=\"value\" direction=\"out\"/>\n"
"    </method>\n"
"    <method name=\"Event\">\n"
"      <arg type=\"i\" name=\"id\" direction=\"in\"/>\n"
"      <arg type=\"s\" name=\"eventId\" direction=\"in\"/>\n"
"      <arg type=\"v\" name=\"data\" direction=\"in\"/>\n"
"      <arg type=\"u\" name=\"timestamp\" direction=\"in\"/>\n"
"    </method>\n"
"    <method name=\"EventGroup\">\n"
"      <arg type=\"a(isvu)\" name=\"events\" direction=\"in\"/>\n"
"      <annotation name=\"org.qtproject.QtDBus.QtTypeName.In0\" value=\"QList&lt;larkspire::shell::DBusMenuEvent&gt;\"/>\n"
"      <arg type=\"ai\" name=\"idErrors\" direction=\"out\"/>\n"
"      <annotation name=\"org.qtproject.QtDBus.QtTypeName.Out0\" value=\"QList&lt;int&gt;\"/>\n"
"    </method>\n"
"    <method name=\"AboutToShow\">\n"
"      <arg type=\"i\" name=\"id\" direction=\"in\"/>\n"
"      <arg type=\"b\" name=\"needUpdate\" direction=\"out\"/>\n"
"    </method>\n"
"    <method name=\"AboutToShowGroup\">\n"
"      <arg type=\"ai\" name=\"ids\" direction=\"in\"/>\n"
"      <annotation name=\"org.qtproject.QtDBus.QtTypeName.In0\" value=\"QList&lt;int&gt;\"/>\n"
"      <arg type=\"ai\" name=\"updatesNeeded\" direction=\"out\"/>\n"
"      <annotation name=\"org.qtproject.QtDBus.QtTypeName.Out0\" value=\"QList&lt;int&gt;\"/>\n"
"      <arg type=\"ai\" name=\"idErrors\" direction=\"out\"/>\n"
"      <annotation name=\"org.qtproject.QtDBus.QtTypeName.Out1\" value=\"QList&lt;int&gt;\"/>\n"
"    </method>\n"
"    <signal name=\"LayoutUpdated\">\n"
"      <arg type=\"u\" name=\"revision\" direction=\"out\"/>\n"
"      <arg type=\"i\" name=\"parent\" direction=\"out\"/>\n"
"    </signal>\n"
"    <signal name=\"ItemActivationRequested\">\n"
"      <arg type=\"i\" name=\"id\" direction=\"out\"/>\n"
"      <arg type=\"u\" name=\"timestamp\" direction=\"out\"/>\n"
"    </signal>\n"
"  </interface>\n")
  // clang-format on
  Q_PROPERTY(uint Version READ Version)
  Q_PROPERTY(QString TextDirection READ TextDirection)
  Q_PROPERTY(QString Status READ Status)
  Q_PROPERTY(QStringList IconThemePath READ IconThemePath)

 public:
  explicit DBusMenuAdaptor(DBusMenu* menu);

  uint Version() const { return 3; }
  QString TextDirection() const { return QStringLiteral("ltr"); }
  QString Status() const { return QStringLiteral("normal"); }
  QStringList IconThemePath() const { return {}; }

 public slots:
  uint GetLayout(int parent_id, int recursion_depth, const QStringList& property_names,
                 larkspire::shell::DBusMenuLayoutItem& layout);
  QList<larkspire::shell::DBusMenuItemProperties> GetGroupProperties(
      const QList<int>& ids, const QStringList& property_names);
  QDBusVariant GetProperty(int id, const QString& name);
  void Event(int id, const QString& event_id, const QDBusVariant& data, uint timestamp);
  QList<int> EventGroup(const QList<larkspire::shell::DBusMenuEvent>& events);
  bool AboutToShow(int id);
  QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& id_errors);

 signals:
  void LayoutUpdated(uint revision, int parent);
  void ItemActivationRequested(int id, uint timestamp);

 private:
  DBusMenu* menu_;
};

// Registers the D-Bus types of the menu; call once before publishing one.
void RegisterDbusMenuTypes();

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuLayoutItem& item);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuLayoutItem& item);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemProperties& item);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemProperties& item);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuEvent& event);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuEvent& event);

}  // namespace larkspire::shell

Q_DECLARE_METATYPE(larkspire::shell::DBusMenuLayoutItem)
Q_DECLARE_METATYPE(larkspire::shell::DBusMenuItemProperties)
Q_DECLARE_METATYPE(larkspire::shell::DBusMenuEvent)
