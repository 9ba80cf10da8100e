#include "shell/graphical_application.h"

#include <QApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include "shell/tray_status_area.h"

namespace proctor {

std::unique_ptr<QCoreApplication> createGraphicalApplication(int& argc, char** argv) {
  // The agent's platform list replaces any from the environment: a session that prefers
  // Wayland still offers X through XWayland, where the popover can place itself.
  qputenv("QT_QPA_PLATFORM", "xcb;offscreen");
  // Without a GPU the OpenGL path renders on the CPU anyway, with far more memory and time.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  auto application = std::make_unique<QApplication>(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  return application;
}

bool runsOnDisplay() {
  return QGuiApplication::platformName() != QLatin1String("offscreen");
}

std::unique_ptr<StatusArea> createTrayStatusArea() {
  return std::make_unique<TrayStatusArea>();
}

}  // namespace proctor
