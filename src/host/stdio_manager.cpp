#include "host/stdio_manager.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "audio/device.h"
#include "audio/output_audio_device.h"
#include "base/output.h"
#include "host/messages.h"
#include "host/stdio_client.h"
#include "processes/process_manager.h"
#include "processes/running_process.h"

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

MessageProcess messageProcess(const RunningProcess& process) {
  return MessageProcess{.name = process.name(),
                        .isActive = process.active(),
                        .isAuthorized = process.allowed(),
                        .id = std::to_string(process.proccessId())};
}

std::optional<std::string_view> stringValue(simdjson::dom::element element) {
  std::string_view text;
  if (element.get(text) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  return text;
}

// A process id taken from a JSON number only when it is integral and fits in 32 signed bits:
// truncation or wrap-around would name another process.
std::optional<std::int32_t> processIdValue(simdjson::dom::element element) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  switch (element.type()) {
    case simdjson::dom::element_type::INT64: {
      const std::int64_t value = element.get_int64().value_unsafe();
      if (value < kMin || value > kMax) {
        return std::nullopt;
      }
      return static_cast<std::int32_t>(value);
    }
    case simdjson::dom::element_type::DOUBLE: {
      const double value = element.get_double().value_unsafe();
      if (!std::isfinite(value) || std::trunc(value) != value || value < kMin || value > kMax) {
        return std::nullopt;
      }
      return static_cast<std::int32_t>(value);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

StdioManager::StdioManager(std::string versionText, int inputFd)
    : m_versionText(std::move(versionText)),
      m_currentDefaultDevice(std::make_shared<Device>()),
      m_client(std::make_unique<StdioClient>(inputFd)) {}

StdioManager::~StdioManager() {
  // The reader delivers to this object; stop it before the members it uses go away.
  m_client.reset();
}

void StdioManager::startListening(OutputAudioDevice& outputAudioDevice,
                                  ProcessManager& processManager) {
  {
    MutexLock lock(m_mutex);
    m_currentDefaultDevice = outputAudioDevice.defaultAudioDevice().get();
    m_allAudioDevices = outputAudioDevice.allAudioDevices().get();
  }
  m_deviceChangeSink = outputAudioDevice.defaultAudioDevice().subscribe(
      [this](const std::shared_ptr<Device>& device) {
        MutexLock lock(m_mutex);
        m_currentDefaultDevice = device;
        sendDeviceStatus(device);
      });
  m_devicesListChangeSink = outputAudioDevice.allAudioDevices().subscribe(
      [this](const std::vector<std::shared_ptr<Device>>& list) {
        sendLog("Device list changed: " + std::to_string(list.size()), LogLevel::info);
        MutexLock lock(m_mutex);
        m_allAudioDevices = list;
      });
  m_processManager.store(&processManager);
  m_processListChangeSink = processManager.processList().subscribe(
      [this](const std::vector<std::shared_ptr<RunningProcess>>& list) {
        MutexLock lock(m_mutex);
        m_currentProcessList = list;
        sendProcessList(list);
      });
  m_inputMessageSink = m_client->inputReceived().subscribe(
      [this](const simdjson::dom::object& object) { handleMessage(object); });
  m_client->startReading();
}

void StdioManager::sendDeviceStatus(const std::shared_ptr<Device>& device) {
  if (!m_ready) {
    return;
  }
  sendLog("Sending device list", LogLevel::info);
  sendMessage(MessageApp<MessageDeviceStatus>{{messageDevice(*device)}});
}

void StdioManager::sendProcessList(const std::vector<std::shared_ptr<RunningProcess>>& list) {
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

void StdioManager::handleMessage(const simdjson::dom::object& object) {
  simdjson::dom::element dataElement;
  simdjson::dom::element typeElement;
  if (object["data"].get(dataElement) != simdjson::SUCCESS ||
      object["type"].get(typeElement) != simdjson::SUCCESS) {
    return;
  }
  simdjson::dom::object data;
  simdjson::dom::element commandElement;
  if (dataElement.get(data) != simdjson::SUCCESS || data.size() == 0 ||
      data["type"].get(commandElement) != simdjson::SUCCESS) {
    return;
  }
  if (stringValue(typeElement) != "app.message") {
    return;
  }
  const auto command = stringValue(commandElement);
  if (!command) {
    return;
  }

  if (*command == "connected") {
    sendLog("Proctoring stdin message received: new client connected", LogLevel::info);
    MutexLock lock(m_mutex);
    m_ready = true;
    sendDeviceStatus(m_currentDefaultDevice);
    sendProcessList(m_currentProcessList);
  } else if (*command == "request-available-devices") {
    sendLog("Proctoring stdin message received: request devices", LogLevel::info);
    MutexLock lock(m_mutex);
    MessageApp<MessageDevices> message;
    message.data.payload.reserve(m_allAudioDevices.size());
    for (const auto& device : m_allAudioDevices) {
      message.data.payload.push_back(messageDevice(*device));
    }
    sendMessage(message);
  } else if (*command == "kill-program") {
    sendLog("Proctoring stdin message received: kill program", LogLevel::info);
    killProgram(data);
  } else if (*command == "current-path") {
    sendLog("Proctoring stdin message received: current path", LogLevel::info);
    sendCurrentPath();
  } else if (*command == "current-version") {
    sendLog("Proctoring stdin message received: current version", LogLevel::info);
    sendMessage(MessageApp<MessageCurrentVersion>{{m_versionText}});
  }
}

void StdioManager::killProgram(const simdjson::dom::object& data) {
  simdjson::dom::element payload;
  if (data["payload"].get(payload) != simdjson::SUCCESS) {
    return;
  }
  const auto processId = processIdValue(payload);
  ProcessManager* processManager = m_processManager.load();
  if (processId && processManager != nullptr) {
    processManager->killApplication(*processId);
  }
}

void StdioManager::sendCurrentPath() {
  std::string path(256, '\0');
  while (::getcwd(path.data(), path.size()) == nullptr) {
    if (errno != ERANGE) {
      sendLog(std::string("Cannot read the current directory: ") + std::strerror(errno),
              LogLevel::error);
      return;
    }
    path.resize(path.size() * 2);
  }
  path.resize(std::strlen(path.c_str()));
  sendMessage(MessageApp<MessageCurrentPath>{{path}});
}

}  // namespace proctor
