/*
 * Holds the padlock's icon and texts for the host to read, and passes clicks on to one handler.
 * Activate, SecondaryActivate and ContextMenu meet in activate(); Activate alone first checks who
 * is calling. Until a handler is set, clicks do nothing.
 */
#include "ui/tray/status_notifier_item.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace proctor {

StatusNotifierItem::StatusNotifierItem(const QIcon& icon,
                                       const QString& title,
                                       const QString& menuPath)
    : m_title(title), m_menuPath(menuPath) {
  registerDBusTypes();
  for (const QSize& size : icon.availableSizes()) {
    m_pixmaps.append(dbusImageOf(icon.pixmap(size).toImage()));
  }
}

void StatusNotifierItem::setActivationHandler(ActivationHandler handler) {
  m_activationHandler = std::move(handler);
}

void StatusNotifierItem::setMenuOnlyFor(const QString& busName) {
  m_menuOnlyBusName = busName;
}

DBusToolTip StatusNotifierItem::toolTip() const {
  return DBusToolTip{{}, {}, m_title, {}};
}

void StatusNotifierItem::Activate(int x, int y) {
  if (callerIsMenuOnlyHost()) {
    sendErrorReply(QDBusError::UnknownMethod,
                   QStringLiteral("The padlock shows its menu: it has no Activate"));
    return;
  }
  activate(x, y);
}

void StatusNotifierItem::SecondaryActivate(int x, int y) {
  activate(x, y);
}

void StatusNotifierItem::ContextMenu(int x, int y) {
  activate(x, y);
}

void StatusNotifierItem::Scroll(int /*delta*/, const QString& /*orientation*/) {}

void StatusNotifierItem::activate(int x, int y) {
  if (!m_activationHandler) {
    return;
  }
  // Hosts that do not know where the click was (a keyboard activation) send the origin.
  m_activationHandler(x == 0 && y == 0 ? std::nullopt : std::optional<QPoint>(QPoint(x, y)));
}

bool StatusNotifierItem::callerIsMenuOnlyHost() {
  // connection() and message() are valid only during a D-Bus call, so that is checked first.
  if (!calledFromDBus() || m_menuOnlyBusName.isEmpty()) {
    return false;
  }
  // The caller is known by its unique name, such as :1.42, so the well-known name is resolved to
  // its owner first, on each call, which follows a host that restarts.
  const auto owner = connection().interface()->serviceOwner(m_menuOnlyBusName);
  return owner.isValid() && owner.value() == message().service();
}

}  // namespace proctor
