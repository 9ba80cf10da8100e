/*
 * Writes the tray's structures into D-Bus messages and reads them back, and turns images into the
 * pixel layout the icons travel in. Each pair of operators must handle the same fields in the same
 * order, because Qt derives a type's D-Bus signature from what its operator<< writes. Qt can use
 * these operators for properties, slot arguments and values held in variants only once
 * registerDBusTypes() has run.
 */
#include "ui/tray/dbus_types.h"

#include <QDBusMetaType>
#include <QImage>
#include <QtEndian>

namespace proctor {

DBusImage dbusImageOf(const QImage& image) {
  // Gives each pixel one 32-bit value, 0xAARRGGBB, with colours not premultiplied by alpha,
  // whatever the source format.
  const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  DBusImage result;
  result.width = argb.width();
  result.height = argb.height();
  // Four bytes a pixel, so 22 by 22 takes 1936; the cast comes first so that the product is not
  // computed in int.
  result.pixels.resize(static_cast<qsizetype>(argb.width()) * argb.height() * 4);
  auto* out = reinterpret_cast<quint32*>(result.pixels.data());
  for (int y = 0; y < argb.height(); ++y) {
    // The rows are packed one after another; big-endian order puts alpha first, so 0x80FF0000
    // becomes the bytes 80 FF 00 00.
    const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
    for (int x = 0; x < argb.width(); ++x) {
      *out++ = qToBigEndian<quint32>(line[x]);
    }
  }
  return result;
}

void registerDBusTypes() {
  // A list is a type of its own to Qt, so registering its element does not cover it.
  qDBusRegisterMetaType<DBusImage>();
  qDBusRegisterMetaType<DBusImageList>();
  qDBusRegisterMetaType<DBusToolTip>();
  qDBusRegisterMetaType<DBusMenuLayout>();
  qDBusRegisterMetaType<DBusMenuItem>();
  qDBusRegisterMetaType<DBusMenuItemList>();
  qDBusRegisterMetaType<DBusMenuItemKeys>();
  qDBusRegisterMetaType<DBusMenuItemKeysList>();
  qDBusRegisterMetaType<DBusMenuEvent>();
  qDBusRegisterMetaType<DBusMenuEventList>();
}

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

QDBusArgument& operator<<(QDBusArgument& argument, const DBusToolTip& toolTip) {
  argument.beginStructure();
  argument << toolTip.iconName << toolTip.images << toolTip.title << toolTip.text;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusToolTip& toolTip) {
  argument.beginStructure();
  argument >> toolTip.iconName >> toolTip.images >> toolTip.title >> toolTip.text;
  argument.endStructure();
  return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuLayout& layout) {
  argument.beginStructure();
  argument << layout.id << layout.properties;
  // The children are variants, each holding a layout of the same shape.
  argument.beginArray(qMetaTypeId<QDBusVariant>());
  // Each variant brings this operator in again for the child, until an entry has no children. A
  // D-Bus signature cannot contain itself, so the variant is what lets the nesting go on.
  for (const DBusMenuLayout& child : layout.children) {
    argument << QDBusVariant(QVariant::fromValue(child));
  }
  argument.endArray();
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuLayout& layout) {
  argument.beginStructure();
  argument >> layout.id >> layout.properties;
  // A layout that is reused would otherwise keep its old children in front of the new ones.
  layout.children.clear();
  argument.beginArray();
  while (!argument.atEnd()) {
    QDBusVariant child;
    argument >> child;
    // The variant holds the child still undecoded, and the cast runs this operator on it.
    layout.children.append(qdbus_cast<DBusMenuLayout>(child.variant()));
  }
  argument.endArray();
  argument.endStructure();
  return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItem& item) {
  argument.beginStructure();
  argument << item.id << item.properties;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItem& item) {
  argument.beginStructure();
  argument >> item.id >> item.properties;
  argument.endStructure();
  return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemKeys& keys) {
  argument.beginStructure();
  argument << keys.id << keys.names;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemKeys& keys) {
  argument.beginStructure();
  argument >> keys.id >> keys.names;
  argument.endStructure();
  return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuEvent& event) {
  argument.beginStructure();
  // The data goes out as a variant, whatever type it holds, which keeps the signature at (isvu).
  argument << event.id << event.eventId << event.data << event.timestamp;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuEvent& event) {
  argument.beginStructure();
  argument >> event.id >> event.eventId >> event.data >> event.timestamp;
  argument.endStructure();
  return argument;
}

}  // namespace proctor
