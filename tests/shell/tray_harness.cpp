// The tray icon and popover as the agent starts them, over a fixture audio layer, for the X
// server test until the agent installs its status area itself.
#include <QApplication>
#include <QTimer>

#include "shell/audio_fixture.h"
#include "shell/graphical_application.h"
#include "shell/qt_message_routing.h"
#include "shell/tray_status_area.h"

int main(int /*argc*/, char** argv) {
  using namespace proctor;
  routeQtMessagesToLog();
  int argc = 1;
  char* arguments[] = {argv[0], nullptr};
  auto application = createGraphicalApplication(argc, arguments);
  if (!runsOnDisplay()) {
    return 2;
  }
  testing::AudioFixture audio;
  audio.start({testing::usbHeadset()});
  TrayStatusArea statusArea;
  statusArea.showStatusItem(audio.monitor);
  return QCoreApplication::exec();
}
