#include "ui/tray/tray_status_area.h"

#include <QDBusConnection>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QSystemTrayIcon>

#include "base/output.h"
#include "ui/png_resource.h"
#include "ui/popover/popover_model.h"
#include "ui/popover/popover_window.h"
#include "ui/tray/dbus_menu.h"
#include "ui/tray/popover_placement.h"
#include "ui/tray/status_notifier_item.h"
#include "ui/tray/status_notifier_registration.h"

namespace proctor {
namespace {

// Where a click outside closes the popover and the same click also reaches the icon (a tray
// host that forwards it, a window manager that moves the focus first), the icon's part comes
// within this time; a deliberate reopening comes later.
constexpr qint64 kSameClickMilliseconds = 300;

const QString kTitle = QStringLiteral("Proctoring");

// The padlock in every size the project ships; the tray picks the one that fits its panel.
QIcon padlockIcon() {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 44, 64}) {
    icon.addPixmap(resourcePng(QStringLiteral(":/proctor/shell/padlock_%1.png").arg(size)));
  }
  return icon;
}

// Wayland compositors give an X window no pointer grab over their own surfaces.
PopoverWindow::Dismissal dismissalOfSession() {
  return qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ? PopoverWindow::Dismissal::pointerGrab
                                                        : PopoverWindow::Dismissal::focus;
}

// A session bus announced by the session, or the user's bus in the runtime directory. Without
// either, the D-Bus library would start a bus of its own for the display (autolaunch), where no
// status area runs.
bool sessionHasBus() {
  if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
    return true;
  }
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  return !runtime.isEmpty() && QFileInfo(runtime + QStringLiteral("/bus")).exists();
}

}  // namespace

TrayStatusArea::TrayStatusArea() = default;

TrayStatusArea::~TrayStatusArea() = default;

void TrayStatusArea::install(OutputDeviceMonitor& outputDeviceMonitor,
                             StdioManager& /*stdioManager*/) {
  m_outputDeviceMonitor = &outputDeviceMonitor;
  const bool hosted = installStatusNotifierItem() && m_registration->hostRegistered();
  // Qt's own system-tray icon would publish a second StatusNotifierItem where a host runs now:
  // it is made only where none does, and then docks in XEmbed trays.
  if (!hosted) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
      sendLog("No status area on this desktop: the padlock is not shown", LogLevel::warn);
    }
    installTrayIcon();
  }
}

bool TrayStatusArea::installStatusNotifierItem() {
  if (!sessionHasBus()) {
    return false;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    return false;
  }
  m_menuModel = std::make_unique<PopoverModel>(*m_outputDeviceMonitor);
  m_menu = std::make_unique<DBusMenu>(*m_menuModel);
  m_item = std::make_unique<StatusNotifierItem>(padlockIcon(), kTitle,
                                                QString::fromLatin1(DBusMenu::kObjectPath));
  m_item->setActivationHandler([this](std::optional<QPoint> point) { togglePopover(point); });
  m_item->setMenuOnlyFor(QStringLiteral("org.gnome.Shell"));
  const auto exported = QDBusConnection::ExportAllProperties |
                        QDBusConnection::ExportScriptableSlots |
                        QDBusConnection::ExportScriptableSignals;
  if (!bus.registerObject(QString::fromLatin1(StatusNotifierItem::kObjectPath), m_item.get(),
                          exported) ||
      !bus.registerObject(QString::fromLatin1(DBusMenu::kObjectPath), m_menu.get(), exported)) {
    bus.unregisterObject(QString::fromLatin1(StatusNotifierItem::kObjectPath));
    bus.unregisterObject(QString::fromLatin1(DBusMenu::kObjectPath));
    m_item.reset();
    m_menu.reset();
    m_menuModel.reset();
    return false;
  }
  m_registration = std::make_unique<StatusNotifierRegistration>(
      bus, QString::fromLatin1(StatusNotifierItem::kObjectPath));
  m_registration->start();
  connect(m_registration.get(), &StatusNotifierRegistration::hostRegisteredChanged, this,
          [this] { showTrayIconUnlessHosted(); });
  return true;
}

void TrayStatusArea::installTrayIcon() {
  // The icon is put in place all the same: Qt docks it in an XEmbed tray that starts later.
  m_trayIcon = std::make_unique<QSystemTrayIcon>(padlockIcon());
  m_trayIcon->setToolTip(kTitle);
  connect(m_trayIcon.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) {
              togglePopover(std::nullopt);
            }
          });
  m_trayIcon->show();
}

void TrayStatusArea::showTrayIconUnlessHosted() {
  // A status area that shows both kinds (XFCE's) would otherwise show two padlocks.
  const bool hosted = m_registration && m_registration->hostRegistered();
  if (hosted) {
    if (m_trayIcon) {
      m_trayIcon->hide();
    }
  } else if (m_trayIcon) {
    m_trayIcon->show();
  } else {
    installTrayIcon();
  }
}

void TrayStatusArea::togglePopover(std::optional<QPoint> clickPoint) {
  if (m_outputDeviceMonitor == nullptr) {
    return;
  }
  if (m_popover && m_popover->isShown()) {
    m_popover->hideOnRequest();
    return;
  }
  if (m_sinceDismissed.isValid() && m_sinceDismissed.elapsed() < kSameClickMilliseconds) {
    return;
  }
  openPopover(clickPoint);
}

void TrayStatusArea::openPopover(std::optional<QPoint> clickPoint) {
  if (!m_popover) {
    m_popover = std::make_unique<PopoverWindow>(*m_outputDeviceMonitor, dismissalOfSession());
    m_popover->setDismissHandler([this] { m_sinceDismissed.start(); });
  }
  // The icon's geometry is only right once the tray has docked it, so it is read on each click.
  PopoverPlacementInput placement;
  placement.clickPoint = clickPoint;
  if (m_trayIcon && m_trayIcon->isVisible()) {
    placement.icon = m_trayIcon->geometry();
  }
  placement.popover = kPopoverSize;
  QScreen* screen = nullptr;
  if (clickPoint) {
    screen = QGuiApplication::screenAt(*clickPoint);
  } else if (!placement.icon.isEmpty()) {
    screen = QGuiApplication::screenAt(placement.icon.center());
  }
  if (screen == nullptr) {
    screen = QGuiApplication::primaryScreen();
  }
  placement.screen = screen->geometry();
  placement.available = screen->availableGeometry();
  m_popover->showAt(popoverPosition(placement));
}

}  // namespace proctor
