#include "shell/agent_application.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdlib>
#include <memory>

#include "platform/linux/qt_main_queue.h"
#include "shell/app_delegate.h"
#include "shell/headless_status_area.h"
#include "shell/qt_message_routing.h"

#ifdef PROCTOR_WITH_GUI
#include "shell/graphical_application.h"
#endif

namespace proctor {
namespace {

#ifdef PROCTOR_WITH_GUI
bool sessionHasDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}
#endif

}  // namespace

int runAgent(const char* programName) {
  routeQtMessagesToLog();

  int argc = 1;
  char* argv[] = {const_cast<char*>(programName), nullptr};
  std::unique_ptr<QCoreApplication> application;
  std::unique_ptr<StatusArea> statusArea;
#ifdef PROCTOR_WITH_GUI
  if (sessionHasDisplay()) {
    application = createGraphicalApplication(argc, argv);
    if (runsOnDisplay()) {
      statusArea = createTrayStatusArea();
    }
  }
#endif
  if (!application) {
    application = std::make_unique<QCoreApplication>(argc, argv);
  }
  if (!statusArea) {
    statusArea = std::make_unique<HeadlessStatusArea>();
  }

  PlatformServices platform;
  platform.mainQueue = std::make_unique<QtMainQueue>();

  AppDelegate delegate(platform, std::move(statusArea));
  QTimer::singleShot(0, [&delegate] { delegate.applicationDidFinishLaunching(); });
  return QCoreApplication::exec();
}

}  // namespace proctor
