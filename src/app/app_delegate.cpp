#include "app/app_delegate.h"

#include "audio/output_device_monitor.h"
#include "base/output.h"
#include "host/stdio_manager.h"
#include "policy/policy_service_client.h"
#include "processes/application_monitor.h"
#include "proctor/version.h"

namespace proctor {

AppDelegate::AppDelegate(PlatformServices& platform,
                         Settings settings,
                         std::unique_ptr<StatusArea> statusArea)
    : m_rules(std::make_unique<PolicyServiceClient>(std::move(settings),
                                                    *platform.http,
                                                    *platform.mainQueue)),
      m_outputDeviceMonitor(
          std::make_unique<OutputDeviceMonitor>(*platform.audioDevices, *platform.mainQueue)),
      m_applicationMonitor(
          std::make_unique<ApplicationMonitor>(*platform.runningApplications, *platform.mainQueue)),
      m_stdioManager(std::make_unique<StdioManager>(kAgentVersion, *platform.mainQueue)),
      m_statusArea(std::move(statusArea)) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
  sendLog("Starting proctoring...", LogLevel::info);
  m_outputDeviceMonitor->start(m_rules.get());
  // The host is listened to before the first update: its commands are answered while an update
  // runs, however long the candidate's files make one.
  m_stdioManager->startListening(*m_outputDeviceMonitor, *m_applicationMonitor);
  m_applicationMonitor->startMonitoring(*m_rules);
  m_statusArea->install(*m_outputDeviceMonitor, *m_stdioManager);
}

}  // namespace proctor
