// The D-Bus structures of the StatusNotifierItem and com.canonical.dbusmenu interfaces.
#pragma once

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusVariant>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class QImage;

namespace proctor {

// (iiay): one size of an icon, ARGB32 pixels in network byte order.
struct DBusImage {
  int width = 0;
  int height = 0;
  QByteArray pixels;
};
using DBusImageList = QList<DBusImage>;

DBusImage dbusImageOf(const QImage& image);

// (sa(iiay)ss): an icon name, its pixmaps, a title and a text.
struct DBusToolTip {
  QString iconName;
  DBusImageList images;
  QString title;
  QString text;
};

// (ia{sv}av): one menu entry with its properties and, as variants, its children.
struct DBusMenuLayout {
  int id = 0;
  QVariantMap properties;
  QList<DBusMenuLayout> children;
};

// (ia{sv}): one entry's properties.
struct DBusMenuItem {
  int id = 0;
  QVariantMap properties;
};
using DBusMenuItemList = QList<DBusMenuItem>;

// (ias): the properties an entry no longer has.
struct DBusMenuItemKeys {
  int id = 0;
  QStringList names;
};
using DBusMenuItemKeysList = QList<DBusMenuItemKeys>;

// (isvu): one event of an EventGroup call.
struct DBusMenuEvent {
  int id = 0;
  QString eventId;
  QDBusVariant data;
  uint timestamp = 0;
};
using DBusMenuEventList = QList<DBusMenuEvent>;

// Registers the types above with Qt's D-Bus type system; safe to call more than once.
void registerDBusTypes();

QDBusArgument& operator<<(QDBusArgument& argument, const DBusImage& image);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusImage& image);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusToolTip& toolTip);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusToolTip& toolTip);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuLayout& layout);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuLayout& layout);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItem& item);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItem& item);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemKeys& keys);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemKeys& keys);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuEvent& event);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuEvent& event);

}  // namespace proctor

Q_DECLARE_METATYPE(proctor::DBusImage)
Q_DECLARE_METATYPE(proctor::DBusToolTip)
Q_DECLARE_METATYPE(proctor::DBusMenuLayout)
Q_DECLARE_METATYPE(proctor::DBusMenuItem)
Q_DECLARE_METATYPE(proctor::DBusMenuItemKeys)
Q_DECLARE_METATYPE(proctor::DBusMenuEvent)
