#include "app/app_delegate.h"

#include "audio/output_audio_device.h"
#include "base/output.h"
#include "host/stdio_manager.h"
#include "policy/rules.h"
#include "processes/process_manager.h"
#include "proctor/version.h"

namespace proctor {

AppDelegate::AppDelegate(PlatformServices& platform,
                         Settings settings,
                         std::unique_ptr<StatusArea> statusArea)
    : m_rules(std::make_unique<Rules>(std::move(settings), *platform.http, *platform.mainQueue)),
      m_outputAudioDevice(
          std::make_unique<OutputAudioDevice>(*platform.audioDevices, *platform.mainQueue)),
      m_processManager(
          std::make_unique<ProcessManager>(*platform.runningApplications, *platform.mainQueue)),
      m_stdioManager(std::make_unique<StdioManager>(kAgentVersion, *platform.mainQueue)),
      m_statusArea(std::move(statusArea)) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
  sendLog("Starting proctoring...", LogLevel::info);
  m_outputAudioDevice->start(m_rules.get());
  // The host is listened to before the first update: its commands are answered while an update
  // runs, however long the candidate's files make one.
  m_stdioManager->startListening(*m_outputAudioDevice, *m_processManager, *m_rules);
  m_processManager->startMonitoring(*m_rules);
  m_statusArea->install(*m_outputAudioDevice, *m_stdioManager);
}

}  // namespace proctor
