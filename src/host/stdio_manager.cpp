#include "host/stdio_manager.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "audio/device.h"
#include "audio/output_device_monitor.h"
#include "base/output.h"
#include "host/host_command.h"
#include "host/messages.h"
#include "host/stdio_client.h"
#include "processes/application_monitor.h"
#include "processes/matched_application.h"

namespace proctor {

namespace {

MessageDevice messageDevice(const Device& device) {
  return MessageDevice{.unmanagedId = device.uid(),
                       .name = device.name(),
                       .shortName = device.manufacturer(),
                       .id = std::to_string(device.id()),
                       .isActive = device.active().get(),
                       .isAuthorized = device.allowed().get(),
                       .vendorId = device.vendorId(),
                       .productId = device.deviceId(),
                       .deviceWebName = device.deviceWebName()};
}

MessageProcess messageProcess(const MatchedApplication& process) {
  return MessageProcess{.name = process.name(),
                        .isActive = process.active(),
                        .isAuthorized = process.allowed(),
                        .id = std::to_string(process.proccessId())};
}

// None when the directory cannot be resolved, as after it was removed.
std::optional<std::string> currentDirectory() {
  std::string path(256, '\0');
  while (::getcwd(path.data(), path.size()) == nullptr) {
    if (errno != ERANGE) {
      return std::nullopt;
    }
    path.resize(path.size() * 2);
  }
  path.resize(std::strlen(path.c_str()));
  return path;
}

}  // namespace

StdioManager::StdioManager(std::string versionText, MainQueue& mainQueue, int inputFd)
    : m_versionText(std::move(versionText)),
      m_mainQueue(mainQueue),
      m_lastCurrentPath(currentDirectory().value_or(std::string())),
      m_currentDefaultDevice(std::make_shared<Device>()),
      m_client(std::make_unique<StdioClient>(inputFd)) {}

StdioManager::~StdioManager() {
  // The reader delivers to this object; stop it before the members it uses go away.
  m_client.reset();
}

void StdioManager::startListening(OutputDeviceMonitor& outputDeviceMonitor,
                                  ApplicationMonitor& applicationMonitor) {
  PROCTOR_ASSERT_MAIN_THREAD(m_mainQueue);
  {
    MutexLock lock(m_mutex);
    m_currentDefaultDevice = outputDeviceMonitor.defaultAudioDevice().get();
    m_allAudioDevices = outputDeviceMonitor.allAudioDevices().get();
  }
  m_deviceChangeSink = outputDeviceMonitor.defaultAudioDevice().subscribe(
      [this](const std::shared_ptr<Device>& device) {
        MutexLock lock(m_mutex);
        m_currentDefaultDevice = device;
        sendDeviceStatus(device);
      });
  m_devicesListChangeSink = outputDeviceMonitor.allAudioDevices().subscribe(
      [this](const std::vector<std::shared_ptr<Device>>& list) {
        sendLog("Device list changed: " + std::to_string(list.size()), LogLevel::info);
        MutexLock lock(m_mutex);
        m_allAudioDevices = list;
      });
  m_applicationMonitor.store(&applicationMonitor);
  m_processListChangeSink = applicationMonitor.processList().subscribe(
      [this](const std::vector<std::shared_ptr<MatchedApplication>>& list) {
        MutexLock lock(m_mutex);
        m_currentProcessList = list;
        sendProcessList(list);
      });
  m_commandSink = m_client->commandReceived().subscribe(
      [this](const HostCommand& command) { handleCommand(command); });
  m_client->startReading();
}

void StdioManager::sendDeviceStatus(const std::shared_ptr<Device>& device) {
  if (!m_ready) {
    return;
  }
  sendLog("Sending device list", LogLevel::info);
  sendMessage(MessageApp<MessageDeviceStatus>{{messageDevice(*device)}});
}

void StdioManager::sendProcessList(const std::vector<std::shared_ptr<MatchedApplication>>& list) {
  if (!m_ready) {
    return;
  }
  sendLog("Seding process list", LogLevel::info);
  MessageApp<MessageProcessList> message;
  message.data.payload.reserve(list.size());
  for (const auto& process : list) {
    message.data.payload.push_back(messageProcess(*process));
  }
  sendMessage(message);
}

void StdioManager::handleCommand(const HostCommand& command) {
  static constexpr std::array<CommandHandler, 5> kHandlers{{
      {"connected", "new client connected", &StdioManager::connectClient},
      {"request-available-devices", "request devices", &StdioManager::sendAvailableDevices},
      {"kill-program", "kill program", &StdioManager::killProgram},
      {"current-path", "current path", &StdioManager::sendCurrentPath},
      {"current-version", "current version", &StdioManager::sendCurrentVersion},
  }};
  const auto handler = std::find_if(kHandlers.begin(), kHandlers.end(),
                                    [&](const auto& entry) { return entry.name == command.name; });
  if (handler == kHandlers.end()) {
    return;
  }
  sendLog(std::string("Proctoring stdin message received: ").append(handler->logText),
          LogLevel::info);
  (this->*handler->handle)(command);
}

void StdioManager::connectClient(const HostCommand& /*command*/) {
  MutexLock lock(m_mutex);
  m_ready = true;
  sendDeviceStatus(m_currentDefaultDevice);
  sendProcessList(m_currentProcessList);
}

void StdioManager::sendAvailableDevices(const HostCommand& /*command*/) {
  MutexLock lock(m_mutex);
  MessageApp<MessageDevices> message;
  message.data.payload.reserve(m_allAudioDevices.size());
  for (const auto& device : m_allAudioDevices) {
    message.data.payload.push_back(messageDevice(*device));
  }
  sendMessage(message);
}

void StdioManager::killProgram(const HostCommand& command) {
  ApplicationMonitor* applicationMonitor = m_applicationMonitor.load();
  if (command.processId && applicationMonitor != nullptr) {
    applicationMonitor->killApplication(*command.processId);
  }
}

void StdioManager::sendCurrentVersion(const HostCommand& /*command*/) {
  sendMessage(MessageApp<MessageCurrentVersion>{{m_versionText}});
}

void StdioManager::sendCurrentPath(const HostCommand& /*command*/) {
  if (auto path = currentDirectory()) {
    m_lastCurrentPath = std::move(*path);
  }
  sendMessage(MessageApp<MessageCurrentPath>{{m_lastCurrentPath}});
}

}  // namespace proctor
