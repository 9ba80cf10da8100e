// The host link controller: answers the host's commands and reports the monitors' changes.
#pragma once

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/lifetime_guard.h"
#include "base/mutex.h"
#include "base/observable.h"
#include "platform/main_queue.h"
#include "policy/policy_service_client.h"

namespace proctor {

class Device;
class EnvironmentMonitor;
class OutputDeviceMonitor;
class ApplicationMonitor;
class MatchedApplication;
class StdioClient;
struct HostCommand;
enum class InputRejection;
struct KillOutcome;

// Commands are handled on the input reader's thread; the monitors' changes arrive on the main
// thread. The records the two threads share are guarded by one lock, held while a report is
// built and written, so a report sent on "connected" can never overtake a newer one.
//
// A host that sends one of the commands added with request ids ("hello", "ping") opts in, for
// the rest of the run, to the replies a host of the first protocol never sees: its request ids
// echoed, a reply to each "kill-program", a rejection of each line or command not carried out,
// and one "ready" report. "ping" is answered on the main thread, so a stalled main thread shows
// as a missing "pong".
class StdioManager {
 public:
  // The protocol version "hello" announces.
  static constexpr std::uint64_t kProtocolVersion = 2;
  // A longer request id is rejected; a command name quoted in a rejection is cut to this.
  static constexpr std::size_t kMaxRequestIdBytes = 128;

  // `mainQueue` is the monitors' main queue; it must outlive this object.
  StdioManager(std::string versionText, MainQueue& mainQueue, int inputFd = STDIN_FILENO);
  ~StdioManager();
  StdioManager(const StdioManager&) = delete;
  StdioManager& operator=(const StdioManager&) = delete;

  // Main thread, once, after both monitors were started. Starts reading the host's input.
  // `rules` and the device monitor tell when the agent is ready.
  void startListening(OutputDeviceMonitor& outputDeviceMonitor,
                      ApplicationMonitor& applicationMonitor,
                      PolicyServiceClient& rules);

  // Once, before startListening: "request-environment" is answered from `environmentMonitor`,
  // which must outlive this object; without it the command is ignored.
  void reportEnvironment(EnvironmentMonitor& environmentMonitor);

  // The controller announces no changes of its own; the popover holds it only.
  ObjectWillChange& objectWillChange() { return m_objectWillChange; }

  StdioClient& clientForTesting() { return *m_client; }

 private:
  void sendDeviceStatus(const std::shared_ptr<Device>& device) REQUIRES(m_mutex);
  void sendProcessList(const std::vector<std::shared_ptr<MatchedApplication>>& list)
      REQUIRES(m_mutex);
  // What one command does, and the words that log its arrival (none for "ping", which a host
  // sends every few seconds).
  struct CommandHandler {
    std::string_view name;
    std::string_view logText;
    void (StdioManager::*handle)(const HostCommand& command);
    // Sending it opts the host in to the replies with request ids.
    bool optsIn = false;
  };
  static const std::array<CommandHandler, 8>& commandHandlers();

  // On the input reader's thread. A command no handler names is ignored, or rejected once the
  // host has opted in.
  void handleCommand(const HostCommand& command);
  void rejectLine(InputRejection rejection);
  void connectClient(const HostCommand& command);
  void sendAvailableDevices(const HostCommand& command);
  void killProgram(const HostCommand& command);
  void sendCurrentPath(const HostCommand& command);
  void sendCurrentVersion(const HostCommand& command);
  void requestEnvironment(const HostCommand& command);
  void sendHello(const HostCommand& command);
  void answerPing(const HostCommand& command);
  // The request id to put on the reply to `command`: its own once the host has opted in.
  std::optional<std::string> replyId(const HostCommand& command) const;
  // Sends "ready" once, when the host has opted in and the first rules download and the first
  // device list have ended.
  void sendReadyWhenDue() REQUIRES(m_mutex);

  const std::string m_versionText;
  // Answers "ping"; also checks that the monitors' side runs on their thread.
  MainQueue& m_mainQueue;
  // The working directory as last read; answers when it can no longer be read.
  std::string m_lastCurrentPath;
  ObjectWillChange m_objectWillChange;

  Mutex m_mutex;
  bool m_ready GUARDED_BY(m_mutex) = false;
  std::shared_ptr<Device> m_currentDefaultDevice GUARDED_BY(m_mutex);
  std::vector<std::shared_ptr<MatchedApplication>> m_currentProcessList GUARDED_BY(m_mutex);
  std::vector<std::shared_ptr<Device>> m_allAudioDevices GUARDED_BY(m_mutex);
  std::atomic<ApplicationMonitor*> m_applicationMonitor{nullptr};
  EnvironmentMonitor* m_environmentMonitor = nullptr;
  // Set on the reader's thread, never cleared.
  std::atomic<bool> m_optedIn{false};
  // The host has opted in and had the answer to the command it did it with.
  bool m_readyWanted GUARDED_BY(m_mutex) = false;
  bool m_readySent GUARDED_BY(m_mutex) = false;
  RulesDownloadState m_rulesState GUARDED_BY(m_mutex) = RulesDownloadState::pending;
  bool m_initialDevicesListed GUARDED_BY(m_mutex) = false;

  Cancellable m_deviceChangeSink;
  Cancellable m_devicesListChangeSink;
  Cancellable m_processListChangeSink;
  Cancellable m_commandSink;
  Cancellable m_rejectionSink;
  Cancellable m_rulesStateSink;
  Cancellable m_initialDevicesSink;
  std::unique_ptr<StdioClient> m_client;
  // Stops the posted "pong"s once this object goes (on the main thread, where they run).
  LifetimeGuard m_lifetime;
};

}  // namespace proctor
