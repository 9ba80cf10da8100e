// The padlock as a StatusNotifierItem on the session bus: the object that the desktop's status
// area host reads (icon, title, tooltip, menu) and calls when the padlock is clicked.
#pragma once

#include <QDBusContext>
#include <QDBusObjectPath>
#include <QIcon>
#include <QObject>
#include <QPoint>
#include <functional>
#include <optional>

#include "ui/tray/dbus_types.h"

namespace proctor {

// Main thread only. Exported with registerObject() under kObjectPath.
class StatusNotifierItem final : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
  Q_PROPERTY(QString Category READ category)
  Q_PROPERTY(QString Id READ id)
  Q_PROPERTY(QString Title READ title)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(int WindowId READ windowId)
  Q_PROPERTY(QString IconName READ iconName)
  Q_PROPERTY(QString IconThemePath READ iconName)
  Q_PROPERTY(proctor::DBusImageList IconPixmap READ iconPixmap)
  Q_PROPERTY(QString OverlayIconName READ iconName)
  Q_PROPERTY(proctor::DBusImageList OverlayIconPixmap READ noPixmap)
  Q_PROPERTY(QString AttentionIconName READ iconName)
  Q_PROPERTY(proctor::DBusImageList AttentionIconPixmap READ noPixmap)
  Q_PROPERTY(proctor::DBusToolTip ToolTip READ toolTip)
  Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
  Q_PROPERTY(QDBusObjectPath Menu READ menu)

 public:
  static constexpr char kObjectPath[] = "/StatusNotifierItem";

  // What a click asks for; the point is where the host says the click was, in screen
  // coordinates, when it says so.
  using ActivationHandler = std::function<void(std::optional<QPoint> point)>;

  // `menuPath` is the object path of the item's com.canonical.dbusmenu menu.
  StatusNotifierItem(const QIcon& icon, const QString& title, const QString& menuPath);

  // Runs on Activate, SecondaryActivate and ContextMenu: the popover is the item's one view.
  void setActivationHandler(ActivationHandler handler);
  // Refuses Activate from the process that owns this bus name, as a method the item lacks.
  // GNOME Shell's AppIndicator extension opens the menu on a single click only once the item
  // has no Activate; while Activate succeeds, a single click opens the menu after the
  // double-click time and only a double click activates.
  void setMenuOnlyFor(const QString& busName);

  QString category() const { return QStringLiteral("ApplicationStatus"); }
  QString id() const { return QStringLiteral("proctor-agent"); }
  QString title() const { return m_title; }
  QString status() const { return QStringLiteral("Active"); }
  int windowId() const { return 0; }
  QString iconName() const { return {}; }
  DBusImageList iconPixmap() const { return m_pixmaps; }
  DBusImageList noPixmap() const { return {}; }
  DBusToolTip toolTip() const;
  bool itemIsMenu() const { return false; }
  QDBusObjectPath menu() const { return m_menuPath; }

  // The interface's own method and signal names: Qt exports them to D-Bus as they are written.
  // NOLINTBEGIN(readability-identifier-naming)
 public slots:
  Q_SCRIPTABLE void Activate(int x, int y);
  Q_SCRIPTABLE void SecondaryActivate(int x, int y);
  Q_SCRIPTABLE void ContextMenu(int x, int y);
  Q_SCRIPTABLE void Scroll(int delta, const QString& orientation);

 signals:
  Q_SCRIPTABLE void NewTitle();
  Q_SCRIPTABLE void NewIcon();
  Q_SCRIPTABLE void NewToolTip();
  Q_SCRIPTABLE void NewStatus(const QString& status);
  // NOLINTEND(readability-identifier-naming)

 private:
  void activate(int x, int y);
  bool callerIsMenuOnlyHost();

  DBusImageList m_pixmaps;
  QString m_title;
  QDBusObjectPath m_menuPath;
  QString m_menuOnlyBusName;
  ActivationHandler m_activationHandler;
};

}  // namespace proctor
