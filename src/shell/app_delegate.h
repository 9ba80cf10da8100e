// Creates the agent's long-lived objects in their fixed order and starts them at launch.
#pragma once

#include <memory>

#include "shell/platform_services.h"

namespace proctor {

class StdioClient;

class AppDelegate {
 public:
  explicit AppDelegate(PlatformServices& platform);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Call on the main thread once the event loop is about to run.
  void applicationDidFinishLaunching();

 private:
  PlatformServices& m_platform;
  std::unique_ptr<StdioClient> m_stdioClient;
};

}  // namespace proctor
