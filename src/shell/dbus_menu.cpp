/*
 * Answers a host's dbusmenu calls from a live QMenu. DBusMenu gives actions numeric ids, reads
 * their state afresh for each call and counts changes in a revision; DBusMenuAdaptor forwards the
 * bus methods to it and sends its change signal out as LayoutUpdated. Layout hands out the ids
 * that Properties and Click later look up, so an action is unknown to those two until a layout has
 * reached it. The stream operators at the end fix how entries and events are written on the bus.
 */
#include "shell/dbus_menu.h"

#include <QAction>
#include <QActionGroup>
#include <QBuffer>
#include <QDBusMetaType>
#include <QMenu>
#include <QTimer>

namespace larkspire::shell {

namespace {

// A menu caption in dbusmenu's form: "_" marks the accelerator where Qt
// uses "&", "&&" is a plain "&" and a plain "_" is written "__".
QString DbusLabel(const QString& text) {
  // For example "&Open" becomes "_Open", "R&&D" becomes "R&D" and "my_site" becomes "my__site".
  QString label;
  bool marked = false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    // An "&" at the very end has nothing to mark and falls through to be copied as it is.
    if (c == u'&' && i + 1 < text.size()) {
      ++i;
      if (text[i] == u'&') {
        label += u'&';
      } else {
        // Only the first marker is written; a later single "&" is dropped and its letter kept, so
        // "&A&B" becomes "_AB".
        if (!marked) label += u'_';
        marked = true;
        label += text[i] == u'_' ? QStringLiteral("__") : QString(text[i]);
      }
    } else if (c == u'_') {
      label += QStringLiteral("__");
    } else {
      label += c;
    }
  }
  return label;
}

}  // namespace

// The full layout is built for its side effect: the actions present get their ids and are watched
// from the start, before a host asks.
DBusMenu::DBusMenu(QMenu* menu) : menu_(menu) { Layout(0, -1); }

int DBusMenu::IdOf(QAction* action) {
  // A deleted action leaves a null QPointer behind, so a new action at the same address does not
  // match it and gets an id of its own. Ids are not reused.
  for (const auto& [id, known] : actions_) {
    if (known == action) return id;
  }
  const int id = next_id_++;
  actions_.emplace(id, action);
  connect(action, &QAction::changed, this, &DBusMenu::Changed);
  return id;
}

// The revision is raised before the signal, so a host that reads the layout in response gets at
// least the number it was told.
void DBusMenu::Changed() {
  ++revision_;
  emit LayoutChanged(revision_);
}

QVariantMap DBusMenu::Properties(int id) const {
  QVariantMap properties;
  const auto found = actions_.find(id);
  // An unknown id and an action deleted since both give an empty map.
  if (found == actions_.end() || !found->second) return properties;
  QAction* action = found->second;
  if (action->isSeparator()) {
    properties.insert(QStringLiteral("type"), QStringLiteral("separator"));
  } else {
    properties.insert(QStringLiteral("label"), DbusLabel(action->text()));
  }
  properties.insert(QStringLiteral("enabled"), action->isEnabled());
  properties.insert(QStringLiteral("visible"), action->isVisible());
  if (action->menu())
    properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
  // A picture beside the caption (a profile that failed), as PNG bytes.
  if (!action->icon().isNull()) {
    // Drawn at 16 pixels and encoded in memory, since the property carries the picture's bytes.
    QBuffer png;
    png.open(QIODevice::WriteOnly);
    action->icon().pixmap(16).save(&png, "PNG");
    properties.insert(QStringLiteral("icon-data"), png.data());
  }
  if (action->isCheckable()) {
    // An action in an exclusive group is shown as a radio button, such as one profile out of
    // several; other checkable ones get a check mark.
    const bool radio = action->actionGroup() && action->actionGroup()->isExclusive();
    properties.insert(QStringLiteral("toggle-type"),
                      radio ? QStringLiteral("radio") : QStringLiteral("checkmark"));
    properties.insert(QStringLiteral("toggle-state"), action->isChecked() ? 1 : 0);
  }
  return properties;
}

DBusMenuLayoutItem DBusMenu::Layout(int parent_id, int depth) {
  DBusMenuLayoutItem item;
  item.id = parent_id;
  QMenu* menu = nullptr;
  // The root has no QAction, as ids start at 1, so its one property is set by hand.
  if (parent_id == 0) {
    menu = menu_;
    item.properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
  } else {
    item.properties = Properties(parent_id);
    const auto found = actions_.find(parent_id);
    if (found != actions_.end() && found->second) menu = found->second->menu();
  }
  // Stops at an entry without a submenu, at the depth limit, or when the menu is gone. Actions
  // below the limit get no id yet.
  if (!menu || depth == 0) return item;
  for (QAction* action : menu->actions()) {
    // A negative depth is passed on as -1 and so never runs out; depth 1 gives the direct entries
    // with their own children left empty.
    item.children.append(Layout(IdOf(action), depth < 0 ? -1 : depth - 1));
  }
  return item;
}

bool DBusMenu::Click(int id) {
  const auto found = actions_.find(id);
  if (found == actions_.end() || !found->second) return false;
  QPointer<QAction> action = found->second;
  // The QPointer copy covers an action deleted before the timer fires, and `this` as context drops
  // the call if the DBusMenu goes first. Whether the action is enabled is judged when it runs, so
  // true means only that the id was known.
  QTimer::singleShot(0, this, [action] {
    if (action && action->isEnabled()) action->trigger();
  });
  return true;
}

// The menu is also the adaptor's QObject parent and deletes it, which keeps `menu_` valid. Parent
// 0 in the signal declares the whole tree changed, whichever action it was.
DBusMenuAdaptor::DBusMenuAdaptor(DBusMenu* menu) : QDBusAbstractAdaptor(menu), menu_(menu) {
  connect(menu, &DBusMenu::LayoutChanged, this,
          [this](uint revision) { emit LayoutUpdated(revision, 0); });
}

// The return value is the first output on the bus, the revision, and `layout` the second. The
// requested property names are not used: every property is sent.
uint DBusMenuAdaptor::GetLayout(int parent_id, int recursion_depth, const QStringList&,
                                DBusMenuLayoutItem& layout) {
  layout = menu_->Layout(parent_id, recursion_depth);
  return menu_->Revision();
}

QList<DBusMenuItemProperties> DBusMenuAdaptor::GetGroupProperties(const QList<int>& ids,
                                                                  const QStringList&) {
  QList<DBusMenuItemProperties> answer;
  // An unknown id still gets an entry, with no properties.
  for (int id : ids) answer.append({id, menu_->Properties(id)});
  return answer;
}

QDBusVariant DBusMenuAdaptor::GetProperty(int id, const QString& name) {
  return QDBusVariant(menu_->Properties(id).value(name));
}

// Other events, such as "hovered", are ignored, and a click on an unknown id is dropped without an
// error.
void DBusMenuAdaptor::Event(int id, const QString& event_id, const QDBusVariant&, uint) {
  if (event_id == QLatin1String("clicked")) menu_->Click(id);
}

QList<int> DBusMenuAdaptor::EventGroup(const QList<DBusMenuEvent>& events) {
  QList<int> errors;
  for (const auto& event : events) {
    // Only failed clicks are reported: clicks on a known 3 and an unknown 99 return [99].
    if (event.event_id == QLatin1String("clicked") && !menu_->Click(event.id))
      errors.append(event.id);
  }
  return errors;
}

// Nothing is filled in on opening, so no update is asked for here; changes of actions are
// announced by LayoutUpdated.
bool DBusMenuAdaptor::AboutToShow(int) { return false; }

QList<int> DBusMenuAdaptor::AboutToShowGroup(const QList<int>&, QList<int>& id_errors) {
  id_errors.clear();
  return {};
}

void RegisterDbusMenuTypes() {
  // Qt needs each type that crosses the bus registered, and a list counts as a type apart from its
  // element.
  qDBusRegisterMetaType<DBusMenuLayoutItem>();
  qDBusRegisterMetaType<DBusMenuItemProperties>();
  qDBusRegisterMetaType<QList<DBusMenuItemProperties>>();
  qDBusRegisterMetaType<DBusMenuEvent>();
  qDBusRegisterMetaType<QList<DBusMenuEvent>>();
  qDBusRegisterMetaType<QList<int>>();
}

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuLayoutItem& item) {
  argument.beginStructure();
  argument << item.id << item.properties;
  // The children travel as variants, each holding an entry.
  argument.beginArray(QMetaType::fromType<QDBusVariant>());
  for (const auto& child : item.children) {
    argument << QDBusVariant(QVariant::fromValue(child));
  }
  argument.endArray();
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuLayoutItem& item) {
  argument.beginStructure();
  argument >> item.id >> item.properties;
  // The target may hold entries from before, and the loop only appends.
  item.children.clear();
  argument.beginArray();
  while (!argument.atEnd()) {
    QDBusVariant child;
    argument >> child;
    // The cast comes back to this operator for the child, and so reads the tree level by level.
    item.children.append(qdbus_cast<DBusMenuLayoutItem>(child.variant()));
  }
  argument.endArray();
  argument.endStructure();
  return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemProperties& item) {
  argument.beginStructure();
  // The order of the fields is the wire format, "(ia{sv})", and must match the reader below and
  // the introspection XML.
  argument << item.id << item.properties;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemProperties& item) {
  argument.beginStructure();
  argument >> item.id >> item.properties;
  argument.endStructure();
  return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuEvent& event) {
  argument.beginStructure();
  // Written as "(isvu)"; reading follows the same order.
  argument << event.id << event.event_id << event.data << event.timestamp;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuEvent& event) {
  argument.beginStructure();
  argument >> event.id >> event.event_id >> event.data >> event.timestamp;
  argument.endStructure();
  return argument;
}

}  // namespace larkspire::shell
