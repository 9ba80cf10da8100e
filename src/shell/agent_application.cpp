#include "shell/agent_application.h"

#include <QCoreApplication>
#include <QTimer>
#include <memory>

#include "platform/linux/qt_main_queue.h"
#include "shell/app_delegate.h"

namespace proctor {

int runAgent(const char* programName) {
  int argc = 1;
  char* argv[] = {const_cast<char*>(programName), nullptr};
  QCoreApplication application(argc, argv);

  PlatformServices platform;
  platform.mainQueue = std::make_unique<QtMainQueue>();

  AppDelegate delegate(platform, nullptr);
  QTimer::singleShot(0, [&delegate] { delegate.applicationDidFinishLaunching(); });
  return QCoreApplication::exec();
}

}  // namespace proctor
