// The status item as a system-tray icon (StatusNotifierItem or XEmbed) with the padlock, whose
// click opens and closes the popover.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <memory>

#include "ui/status_area.h"

class QSystemTrayIcon;

namespace proctor {

class PopoverWindow;

// Needs a QApplication on a real display. Main thread only. Part of the tray module.
class TrayStatusArea final : public QObject, public StatusArea {
  Q_OBJECT

 public:
  TrayStatusArea();
  ~TrayStatusArea() override;

  // Shows the padlock, and warns once where the desktop has no status area. The popover is built
  // on the first click. The host link controller is read by nothing here.
  void install(OutputAudioDevice& outputAudioDevice, StdioManager& stdioManager) override;

  // What a click on the padlock does: closes the popover if it is shown, otherwise opens it next
  // to the icon. Ignored right after the popover closed itself, since that was the same click.
  void togglePopover();

 private:
  void openPopover();

  OutputAudioDevice* m_outputAudioDevice = nullptr;
  std::unique_ptr<QSystemTrayIcon> m_trayIcon;
  std::unique_ptr<PopoverWindow> m_popover;
  // Since the popover last closed itself on a click outside it.
  QElapsedTimer m_sinceDismissed;
};

}  // namespace proctor
