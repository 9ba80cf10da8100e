// Creates the agent's long-lived objects in their fixed order and starts them at launch.
#pragma once

#include <memory>

#include "app/platform_services.h"
#include "policy/settings.h"
#include "ui/status_area.h"

namespace proctor {

class OutputDeviceMonitor;
class ApplicationMonitor;
class PolicyServiceClient;
class StdioManager;

class AppDelegate {
 public:
  // Creates the policy client (which starts its first download), the device monitor, the process
  // monitor and the host link controller, in that order. `platform` must outlive it.
  AppDelegate(PlatformServices& platform,
              Settings settings,
              std::unique_ptr<StatusArea> statusArea);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Main thread, once the event loop runs: starts the device monitor, the host link, then the
  // process monitor, then puts the status item in place.
  void applicationDidFinishLaunching();

 private:
  // The teardown order, stated once: members are destroyed from the last to the first, and
  // each one here uses only those declared above it. So the status item goes first, then the
  // host link controller (whose destructor stops the input reader before anything the reader
  // calls is gone), then the monitors, and the policy client they query goes last.
  std::unique_ptr<PolicyServiceClient> m_rules;
  std::unique_ptr<OutputDeviceMonitor> m_outputDeviceMonitor;
  std::unique_ptr<ApplicationMonitor> m_applicationMonitor;
  std::unique_ptr<StdioManager> m_stdioManager;
  std::unique_ptr<StatusArea> m_statusArea;
};

}  // namespace proctor
