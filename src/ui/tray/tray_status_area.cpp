#include "ui/tray/tray_status_area.h"

#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QSystemTrayIcon>

#include "base/output.h"
#include "ui/png_resource.h"
#include "ui/popover/popover_window.h"
#include "ui/tray/popover_placement.h"

namespace proctor {
namespace {

// Where a click outside closes the popover and the same click also reaches the icon (a tray
// host that forwards it, a window manager that moves the focus first), the icon's part comes
// within this time; a deliberate reopening comes later.
constexpr qint64 kSameClickMilliseconds = 300;

// The padlock in every size the project ships; the tray picks the one that fits its panel.
QIcon padlockIcon() {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 44, 64}) {
    icon.addPixmap(resourcePng(QStringLiteral(":/proctor/shell/padlock_%1.png").arg(size)));
  }
  return icon;
}

}  // namespace

TrayStatusArea::TrayStatusArea() = default;

TrayStatusArea::~TrayStatusArea() = default;

void TrayStatusArea::install(OutputAudioDevice& outputAudioDevice, StdioManager& /*stdioManager*/) {
  m_outputAudioDevice = &outputAudioDevice;
  // The icon is put in place all the same: Qt docks it in an XEmbed tray that starts later.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    sendLog("No status area on this desktop: the padlock is not shown", LogLevel::warn);
  }
  m_trayIcon = std::make_unique<QSystemTrayIcon>(padlockIcon());
  m_trayIcon->setToolTip(QStringLiteral("Proctoring"));
  connect(m_trayIcon.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) {
              togglePopover();
            }
          });
  m_trayIcon->show();
}

void TrayStatusArea::togglePopover() {
  if (m_outputAudioDevice == nullptr) {
    return;
  }
  if (m_popover && m_popover->isShown()) {
    m_popover->hideOnRequest();
    return;
  }
  if (m_sinceDismissed.isValid() && m_sinceDismissed.elapsed() < kSameClickMilliseconds) {
    return;
  }
  openPopover();
}

void TrayStatusArea::openPopover() {
  if (!m_popover) {
    m_popover = std::make_unique<PopoverWindow>(*m_outputAudioDevice);
    m_popover->setDismissHandler([this] { m_sinceDismissed.start(); });
  }
  // The icon's geometry is only right once the tray has docked it, so it is read on each click.
  PopoverPlacementInput placement;
  placement.icon = m_trayIcon->geometry();
  placement.pointer = QCursor::pos();
  placement.popover = kPopoverSize;
  const QPoint anchor = placement.icon.isEmpty() ? placement.pointer : placement.icon.center();
  QScreen* screen = QGuiApplication::screenAt(anchor);
  if (screen == nullptr) {
    screen = QGuiApplication::primaryScreen();
  }
  placement.screen = screen->geometry();
  placement.available = screen->availableGeometry();
  m_popover->showAt(popoverPosition(placement));
}

}  // namespace proctor
