// The status item with the padlock, whose click opens and closes the popover: the agent's own
// StatusNotifierItem (with the popover's content as its menu) where a status area host runs on
// the session bus, a system-tray icon in an XEmbed tray otherwise.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPoint>
#include <memory>
#include <optional>

#include "ui/status_area.h"

class QSystemTrayIcon;

namespace proctor {

class DBusMenu;
class PopoverModel;
class PopoverWindow;
class StatusNotifierItem;
class StatusNotifierRegistration;

// Needs a QApplication on a real display. Main thread only. Part of the tray module.
class TrayStatusArea final : public QObject, public StatusArea {
  Q_OBJECT

 public:
  TrayStatusArea();
  ~TrayStatusArea() override;

  // Shows the padlock, and warns once where the desktop has no status area. The popover is built
  // on the first click. The host link controller is read by nothing here.
  void install(OutputDeviceMonitor& outputDeviceMonitor, StdioManager& stdioManager) override;

  // What a click on the padlock does: closes the popover if it is shown, otherwise opens it next
  // to `clickPoint` where the status area host gives one, else next to the icon. Ignored right
  // after the popover closed itself, since that was the same click.
  void togglePopover(std::optional<QPoint> clickPoint);

 private:
  // False where the session has no bus or the item cannot be published on it.
  bool installStatusNotifierItem();
  void installTrayIcon();
  void showTrayIconUnlessHosted();
  void openPopover(std::optional<QPoint> clickPoint);

  OutputDeviceMonitor* m_outputDeviceMonitor = nullptr;
  // The menu's model, the menu and the item, in the order they depend on each other.
  std::unique_ptr<PopoverModel> m_menuModel;
  std::unique_ptr<DBusMenu> m_menu;
  std::unique_ptr<StatusNotifierItem> m_item;
  std::unique_ptr<StatusNotifierRegistration> m_registration;
  std::unique_ptr<QSystemTrayIcon> m_trayIcon;
  std::unique_ptr<PopoverWindow> m_popover;
  // Since the popover last closed itself on a click outside it.
  QElapsedTimer m_sinceDismissed;
};

}  // namespace proctor
