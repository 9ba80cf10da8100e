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

// What the controller reads of one host object, each from the last occurrence of its key.
struct HostObject {
  bool hasType = false;
  // The top-level `type` when it is a string.
  std::optional<std::string_view> type;
  bool hasData = false;
  // `data` is an object with at least one member, one of them `type`.
  bool dataHasCommand = false;
  // `data`'s `type` when it is a string.
  std::optional<std::string_view> command;
  // The text of `data`'s `payload` when it is a number.
  std::optional<std::string_view> payloadNumber;
};

std::optional<std::string_view> stringOf(simdjson::ondemand::value value) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  return text;
}

std::optional<std::string_view> numberTextOf(simdjson::ondemand::value value) {
  simdjson::ondemand::json_type type{};
  if (value.type().get(type) != simdjson::SUCCESS ||
      type != simdjson::ondemand::json_type::number) {
    return std::nullopt;
  }
  std::string_view text = value.raw_json_token();
  text.remove_suffix(text.size() - std::min(text.size(), text.find_last_not_of(" \t\r\n") + 1));
  return text;
}

void readData(simdjson::ondemand::value value, HostObject& host) {
  host.dataHasCommand = false;
  host.command.reset();
  host.payloadNumber.reset();
  simdjson::ondemand::object data;
  if (value.get_object().get(data) != simdjson::SUCCESS) {
    return;
  }
  for (auto field : data) {
    std::string_view key;
    simdjson::ondemand::value member;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS ||
        field.value().get(member) != simdjson::SUCCESS) {
      return;
    }
    if (key == "type") {
      host.dataHasCommand = true;
      host.command = stringOf(member);
    } else if (key == "payload") {
      host.payloadNumber = numberTextOf(member);
    }
  }
}

// `text` has passed the reader's checks, so reading it fails only on a type mismatch, which
// leaves the member unset.
HostObject readHostObject(simdjson::ondemand::parser& parser, simdjson::padded_string_view text) {
  HostObject host;
  simdjson::ondemand::document document;
  simdjson::ondemand::object object;
  if (parser.iterate(text).get(document) != simdjson::SUCCESS ||
      document.get_object().get(object) != simdjson::SUCCESS) {
    return host;
  }
  for (auto field : object) {
    std::string_view key;
    simdjson::ondemand::value member;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS ||
        field.value().get(member) != simdjson::SUCCESS) {
      return host;
    }
    if (key == "type") {
      host.hasType = true;
      host.type = stringOf(member);
    } else if (key == "data") {
      host.hasData = true;
      readData(member, host);
    }
  }
  return host;
}

// The process id that a JSON number's text names, read exactly as a decimal: only an integer in
// the signed 32-bit range names one, however it is written (4242, 4242.0, 4.242e3, 42420e-1).
// Rounding to a double first would let 23035.0000000000001 name process 23035.
std::optional<std::int32_t> processIdFromNumber(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) {
    text.remove_prefix(1);
  }
  const auto exponentAt = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, exponentAt);
  std::int64_t exponent = 0;
  if (exponentAt != std::string_view::npos) {
    std::string_view exponentText = text.substr(exponentAt + 1);
    const bool negativeExponent = exponentText.starts_with('-');
    if (exponentText.starts_with('-') || exponentText.starts_with('+')) {
      exponentText.remove_prefix(1);
    }
    for (const char digit : exponentText) {
      // Past this, the value is 0 or far out of range either way.
      exponent = std::min<std::int64_t>(exponent * 10 + (digit - '0'), 1'000'000);
    }
    if (negativeExponent) {
      exponent = -exponent;
    }
  }
  const auto point = mantissa.find('.');
  std::string digits(mantissa.substr(0, point));
  if (point != std::string_view::npos) {
    const std::string_view fraction = mantissa.substr(point + 1);
    digits.append(fraction);
    exponent -= static_cast<std::int64_t>(fraction.size());
  }
  digits.erase(0, std::min(digits.size(), digits.find_first_not_of('0')));
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  if (digits.empty()) {
    return 0;
  }
  // A fraction is left, or more than ten digits.
  if (exponent < 0 || static_cast<std::int64_t>(digits.size()) + exponent > 10) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (const char digit : digits) {
    value = value * 10 + (digit - '0');
  }
  for (std::int64_t i = 0; i < exponent; ++i) {
    value *= 10;
  }
  if (negative) {
    value = -value;
  }
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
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

void StdioManager::startListening(OutputAudioDevice& outputAudioDevice,
                                  ProcessManager& processManager) {
  PROCTOR_ASSERT_MAIN_THREAD(m_mainQueue);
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
      [this](simdjson::padded_string_view object) { handleMessage(object); });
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

void StdioManager::handleMessage(simdjson::padded_string_view text) {
  const HostObject host = readHostObject(m_parser, text);
  if (host.hasData && host.hasType && host.dataHasCommand && host.type == "app.message" &&
      host.command) {
    handleCommand(*host.command, host.payloadNumber);
  }
  // The texts read point into the parser, which keeps the size of the largest input it saw.
  if (text.size() > StdioClient::kLargeLineBytes) {
    m_parser = simdjson::ondemand::parser();
  }
}

void StdioManager::handleCommand(std::string_view command,
                                 std::optional<std::string_view> payloadNumber) {
  if (command == "connected") {
    sendLog("Proctoring stdin message received: new client connected", LogLevel::info);
    MutexLock lock(m_mutex);
    m_ready = true;
    sendDeviceStatus(m_currentDefaultDevice);
    sendProcessList(m_currentProcessList);
  } else if (command == "request-available-devices") {
    sendLog("Proctoring stdin message received: request devices", LogLevel::info);
    MutexLock lock(m_mutex);
    MessageApp<MessageDevices> message;
    message.data.payload.reserve(m_allAudioDevices.size());
    for (const auto& device : m_allAudioDevices) {
      message.data.payload.push_back(messageDevice(*device));
    }
    sendMessage(message);
  } else if (command == "kill-program") {
    sendLog("Proctoring stdin message received: kill program", LogLevel::info);
    killProgram(payloadNumber);
  } else if (command == "current-path") {
    sendLog("Proctoring stdin message received: current path", LogLevel::info);
    sendCurrentPath();
  } else if (command == "current-version") {
    sendLog("Proctoring stdin message received: current version", LogLevel::info);
    sendMessage(MessageApp<MessageCurrentVersion>{{m_versionText}});
  }
}

void StdioManager::killProgram(std::optional<std::string_view> payloadNumber) {
  if (!payloadNumber) {
    return;
  }
  const auto processId = processIdFromNumber(*payloadNumber);
  ProcessManager* processManager = m_processManager.load();
  if (processId && processManager != nullptr) {
    processManager->killApplication(*processId);
  }
}

void StdioManager::sendCurrentPath() {
  if (auto path = currentDirectory()) {
    m_lastCurrentPath = std::move(*path);
  }
  sendMessage(MessageApp<MessageCurrentPath>{{m_lastCurrentPath}});
}

}  // namespace proctor
