/*
 * Starts the agent: routes Qt's messages to the log, chooses a graphical or plain Qt application,
 * builds the platform services and delegate, and runs the event loop, whose exit code it returns.
 * Without a usable display, or in a build without the GUI, the headless status area is used.
 */
#include "shell/agent_application.h"

#include <QCoreApplication>
#include <cstdlib>
#include <memory>

#include "policy/settings.h"
#include "shell/app_delegate.h"
#include "shell/headless_status_area.h"
#include "shell/linux_platform.h"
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

  // Qt keeps references to these, so they are declared before the application and outlive it.
  int argc = 1;
  char* argv[] = {const_cast<char*>(programName), nullptr};
  std::unique_ptr<QCoreApplication> application;
  std::unique_ptr<StatusArea> statusArea;
#ifdef PROCTOR_WITH_GUI
  if (sessionHasDisplay()) {
    application = createGraphicalApplication(argc, argv);
    // A display variable may be set while no display can be reached; the application then runs
    // offscreen and the headless status area is chosen below.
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

  Settings settings = loadSettings();
  PlatformServices platform = createLinuxPlatform(settings.caFile);

  AppDelegate delegate(platform, std::move(settings), std::move(statusArea));
  // Launch finishes before the event loop runs any posted work, so "Starting proctoring..." is
  // the first line the agent writes.
  delegate.applicationDidFinishLaunching();
  return QCoreApplication::exec();
}

}  // namespace proctor
