// Creates the agent's long-lived objects in their fixed order and starts them at launch.
#pragma once

#include <memory>

#include "shell/platform_services.h"
#include "shell/status_area.h"

namespace proctor {

class StdioClient;

class AppDelegate {
 public:
  AppDelegate(PlatformServices& platform, std::unique_ptr<StatusArea> statusArea);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Call on the main thread once the event loop is about to run.
  void applicationDidFinishLaunching();

 private:
  PlatformServices& m_platform;
  std::unique_ptr<StdioClient> m_stdioClient;
  std::unique_ptr<StatusArea> m_statusArea;
};

}  // namespace proctor
