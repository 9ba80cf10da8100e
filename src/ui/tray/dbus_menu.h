// The padlock's menu as com.canonical.dbusmenu, which the status area host draws itself: the
// popover's content as entries, the heading and the seven rows disabled, and the one action
// that ends the agent.
#pragma once

#include <QObject>
#include <QStringList>

#include "ui/tray/dbus_types.h"

namespace proctor {

class PopoverModel;

// Main thread only. Exported with registerObject() under kObjectPath; follows `model`.
class DBusMenu final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
  Q_PROPERTY(uint Version READ version)
  Q_PROPERTY(QString TextDirection READ textDirection)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(QStringList IconThemePath READ iconThemePath)

 public:
  static constexpr char kObjectPath[] = "/MenuBar";
  // The entry that ends the agent.
  static constexpr int kCloseEntry = 10;

  explicit DBusMenu(PopoverModel& model);

  uint version() const { return 3; }
  QString textDirection() const { return QStringLiteral("ltr"); }
  QString status() const { return QStringLiteral("normal"); }
  QStringList iconThemePath() const { return {}; }

  // The interface's own method and signal names: Qt exports them to D-Bus as they are written.
  // NOLINTBEGIN(readability-identifier-naming)
 public slots:
  Q_SCRIPTABLE uint GetLayout(int parentId,
                              int recursionDepth,
                              const QStringList& propertyNames,
                              proctor::DBusMenuLayout& layout);
  Q_SCRIPTABLE proctor::DBusMenuItemList GetGroupProperties(const QList<int>& ids,
                                                            const QStringList& propertyNames);
  Q_SCRIPTABLE QDBusVariant GetProperty(int id, const QString& name);
  Q_SCRIPTABLE void Event(int id, const QString& eventId, const QDBusVariant& data, uint timestamp);
  Q_SCRIPTABLE QList<int> EventGroup(const proctor::DBusMenuEventList& events);
  Q_SCRIPTABLE bool AboutToShow(int id);
  Q_SCRIPTABLE QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors);

 signals:
  Q_SCRIPTABLE void ItemsPropertiesUpdated(const proctor::DBusMenuItemList& updatedProps,
                                           const proctor::DBusMenuItemKeysList& removedProps);
  Q_SCRIPTABLE void LayoutUpdated(uint revision, int parent);
  Q_SCRIPTABLE void ItemActivationRequested(int id, uint timestamp);
  // NOLINTEND(readability-identifier-naming)

 private:
  // The root (0) and its entries, in order.
  QList<DBusMenuLayout> entries() const;
  DBusMenuLayout root() const;
  QVariantMap propertiesOf(int id) const;
  bool handleEvent(int id, const QString& eventId);

  PopoverModel& m_model;
  uint m_revision = 1;
};

}  // namespace proctor
