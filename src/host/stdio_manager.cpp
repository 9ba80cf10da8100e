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
#include "environment/environment_monitor.h"
#include "host/host_command.h"
#include "host/messages.h"
#include "host/stdio_client.h"
#include "processes/application_monitor.h"
#include "processes/kill_outcome.h"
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

std::string_view outcomeName(KillOutcomeKind kind) {
  switch (kind) {
    case KillOutcomeKind::ended:
      return "ended";
    case KillOutcomeKind::notRunning:
      return "notRunning";
    case KillOutcomeKind::refusedOwn:
      return "refusedOwn";
    case KillOutcomeKind::refusedAncestor:
      return "refusedAncestor";
    case KillOutcomeKind::notPermitted:
      return "notPermitted";
    case KillOutcomeKind::failed:
      return "failed";
  }
  return "failed";
}

std::string_view rulesStateName(RulesDownloadState state) {
  switch (state) {
    case RulesDownloadState::received:
      return "received";
    case RulesDownloadState::failed:
      return "failed";
    case RulesDownloadState::notConfigured:
      return "notConfigured";
    case RulesDownloadState::pending:
      break;
  }
  return "pending";
}

// `text` cut to at most `limit` bytes, never inside a UTF-8 sequence.
std::string_view cutText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) {
    return text;
  }
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
    --end;
  }
  return text.substr(0, end);
}

// Why a command with this payload names no process, in the words of a rejection.
std::string_view processIdProblem(PayloadForm payload) {
  switch (payload) {
    case PayloadForm::absent:
      return "kill-program needs a payload: the process id, a JSON number";
    case PayloadForm::other:
      return "kill-program's payload must be a JSON number, not a string or another value";
    case PayloadForm::number:
      break;
  }
  return "kill-program's payload must be a whole number from -2147483648 to 2147483647";
}

// Sends `record`, with `requestId` beside its members when there is one.
template <typename Record>
void sendReply(Record record, std::optional<std::string> requestId) {
  if (requestId) {
    sendMessage(MessageApp<Reply<Record>>{{std::move(record), std::move(*requestId)}});
  } else {
    sendMessage(MessageApp<Record>{std::move(record)});
  }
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

void StdioManager::reportEnvironment(EnvironmentMonitor& environmentMonitor) {
  PROCTOR_ASSERT_MAIN_THREAD(m_mainQueue);
  m_environmentMonitor = &environmentMonitor;
  environmentMonitor.start(
      [](const EnvironmentStatus& status, const std::optional<std::string>& requestId) {
        sendReply(MessageEnvironmentStatus{status}, requestId);
      });
}

void StdioManager::startListening(OutputDeviceMonitor& outputDeviceMonitor,
                                  ApplicationMonitor& applicationMonitor,
                                  PolicyServiceClient& rules) {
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
  m_rulesStateSink = rules.downloadState().subscribe([this](RulesDownloadState state) {
    MutexLock lock(m_mutex);
    m_rulesState = state;
    sendReadyWhenDue();
  });
  m_initialDevicesSink = outputDeviceMonitor.initialListComplete().subscribe([this](bool complete) {
    MutexLock lock(m_mutex);
    m_initialDevicesListed = complete;
    sendReadyWhenDue();
  });
  m_commandSink = m_client->commandReceived().subscribe(
      [this](const HostCommand& command) { handleCommand(command); });
  m_rejectionSink = m_client->lineRejected().subscribe(
      [this](InputRejection rejection) { rejectLine(rejection); });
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

const std::array<StdioManager::CommandHandler, 8>& StdioManager::commandHandlers() {
  static constexpr std::array<CommandHandler, 8> kHandlers{{
      {"connected", "new client connected", &StdioManager::connectClient},
      {"request-available-devices", "request devices", &StdioManager::sendAvailableDevices},
      {"kill-program", "kill program", &StdioManager::killProgram},
      {"current-path", "current path", &StdioManager::sendCurrentPath},
      {"current-version", "current version", &StdioManager::sendCurrentVersion},
      {"request-environment", "request environment", &StdioManager::requestEnvironment},
      {"hello", "hello", &StdioManager::sendHello, true},
      {"ping", "", &StdioManager::answerPing, true},
  }};
  return kHandlers;
}

void StdioManager::handleCommand(const HostCommand& command) {
  const auto& handlers = commandHandlers();
  const auto handler = std::find_if(handlers.begin(), handlers.end(),
                                    [&](const auto& entry) { return entry.name == command.name; });
  if (handler != handlers.end() && handler->optsIn) {
    m_optedIn.store(true);
  }
  if (!m_optedIn.load()) {
    if (handler != handlers.end()) {
      sendLog(std::string("Proctoring stdin message received: ").append(handler->logText),
              LogLevel::info);
      (this->*handler->handle)(command);
    }
    return;
  }
  const auto reject = [&](std::string_view reason, std::string message,
                          std::optional<std::string> requestId) {
    sendReply(MessageRejection{{std::string(cutText(command.name, kMaxRequestIdBytes)),
                                std::string(reason), std::move(message)}},
              std::move(requestId));
  };
  if (command.requestIdNotString ||
      (command.requestId &&
       (command.requestId->empty() || command.requestId->size() > kMaxRequestIdBytes))) {
    reject("invalidRequestId",
           "requestId must be a string of 1 to " + std::to_string(kMaxRequestIdBytes) + " bytes",
           std::nullopt);
    return;
  }
  if (handler == handlers.end()) {
    reject("unknownCommand", "The agent has no command of this name", replyId(command));
    return;
  }
  if (!handler->logText.empty()) {
    sendLog(std::string("Proctoring stdin message received: ").append(handler->logText),
            LogLevel::info);
  }
  if (handler->handle == &StdioManager::killProgram && !command.processId) {
    reject("invalidPayload", std::string(processIdProblem(command.payload)), replyId(command));
    return;
  }
  (this->*handler->handle)(command);
  if (handler->optsIn) {
    // Only now, so that "ready" never comes before the answer to "hello".
    MutexLock lock(m_mutex);
    m_readyWanted = true;
    sendReadyWhenDue();
  }
}

void StdioManager::rejectLine(InputRejection rejection) {
  if (!m_optedIn.load()) {
    return;
  }
  const bool malformed = rejection == InputRejection::malformedLine;
  sendMessage(MessageApp<MessageRejection>{
      {{std::string(), malformed ? "malformedLine" : "notACommand",
        malformed
            ? "The line is not a JSON object"
            : R"(The object is not a command: {"type":"app.message","data":{"type":NAME}})"}}});
}

std::optional<std::string> StdioManager::replyId(const HostCommand& command) const {
  if (!m_optedIn.load() || !command.requestId) {
    return std::nullopt;
  }
  return std::string(*command.requestId);
}

void StdioManager::sendReadyWhenDue() {
  if (m_readySent || !m_readyWanted || m_rulesState == RulesDownloadState::pending ||
      !m_initialDevicesListed) {
    return;
  }
  m_readySent = true;
  sendMessage(MessageApp<MessageReady>{{{std::string(rulesStateName(m_rulesState))}}});
}

void StdioManager::connectClient(const HostCommand& /*command*/) {
  MutexLock lock(m_mutex);
  m_ready = true;
  sendDeviceStatus(m_currentDefaultDevice);
  sendProcessList(m_currentProcessList);
}

void StdioManager::sendAvailableDevices(const HostCommand& command) {
  MutexLock lock(m_mutex);
  MessageApp<MessageDevices> message;
  message.data.payload.reserve(m_allAudioDevices.size());
  for (const auto& device : m_allAudioDevices) {
    message.data.payload.push_back(messageDevice(*device));
  }
  sendReply(std::move(message.data), replyId(command));
}

void StdioManager::killProgram(const HostCommand& command) {
  ApplicationMonitor* applicationMonitor = m_applicationMonitor.load();
  if (!command.processId || applicationMonitor == nullptr) {
    return;
  }
  const KillOutcome outcome = applicationMonitor->killApplication(*command.processId);
  if (!m_optedIn.load()) {
    return;
  }
  sendReply(
      MessageKillResult{{std::to_string(outcome.processId), std::string(outcomeName(outcome.kind)),
                         outcome.applicationName.value_or(std::string())}},
      replyId(command));
}

void StdioManager::sendCurrentVersion(const HostCommand& command) {
  sendReply(MessageCurrentVersion{m_versionText}, replyId(command));
}

void StdioManager::requestEnvironment(const HostCommand& command) {
  if (m_environmentMonitor != nullptr) {
    m_environmentMonitor->request(replyId(command));
  }
}

void StdioManager::sendCurrentPath(const HostCommand& command) {
  if (auto path = currentDirectory()) {
    m_lastCurrentPath = std::move(*path);
  }
  sendReply(MessageCurrentPath{m_lastCurrentPath}, replyId(command));
}

void StdioManager::sendHello(const HostCommand& command) {
  MessageHelloPayload payload{kProtocolVersion, m_versionText, {}};
  for (const auto& handler : commandHandlers()) {
    payload.commands.emplace_back(handler.name);
  }
  sendReply(MessageHello{std::move(payload)}, replyId(command));
}

void StdioManager::answerPing(const HostCommand& command) {
  // The answer comes from the main thread: a host that gets none knows that the listings and
  // the device checks have stopped too, however quickly the reader still answers.
  m_mainQueue.post(
      m_lifetime.wrap([requestId = replyId(command)] { sendReply(MessagePong{}, requestId); }));
}

}  // namespace proctor
