// Entry point of the tray module: the QApplication on a display and the tray status area.
#include <QApplication>
#include <type_traits>

#include "ui/graphical_shell.h"
#include "ui/tray/tray_status_area.h"

namespace proctor {
namespace {

class TrayShell final : public GraphicalShell {
 public:
  TrayShell(int* argc, char** argv) {
    // The agent's platform list replaces any from the environment: a session that prefers
    // Wayland still offers X through XWayland, where the popover can place itself.
    qputenv("QT_QPA_PLATFORM", "xcb;offscreen");
    m_application = std::make_unique<QApplication>(*argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
  }

  bool runsOnDisplay() const override {
    return QGuiApplication::platformName() != QLatin1String("offscreen");
  }

  std::unique_ptr<StatusArea> createStatusArea() override {
    return std::make_unique<TrayStatusArea>();
  }

 private:
  std::unique_ptr<QApplication> m_application;
};

}  // namespace
}  // namespace proctor

// The caller owns the shell.
extern "C" Q_DECL_EXPORT proctor::GraphicalShell* proctorCreateGraphicalShell(int* argc,
                                                                              char** argv) {
  return new proctor::TrayShell(argc, argv);
}

static_assert(std::is_same_v<decltype(proctorCreateGraphicalShell), proctor::CreateGraphicalShell>);
