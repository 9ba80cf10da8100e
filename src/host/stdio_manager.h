// The host link controller: answers the host's commands and reports the monitors' changes.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/observable.h"
#include "platform/main_queue.h"

namespace proctor {

class Device;
class OutputDeviceMonitor;
class ApplicationMonitor;
class MatchedApplication;
class StdioClient;
struct HostCommand;

// Commands are handled on the input reader's thread; the monitors' changes arrive on the main
// thread. The records the two threads share are guarded by one lock, held while a report is
// built and written, so a report sent on "connected" can never overtake a newer one.
class StdioManager {
 public:
  // `mainQueue` is the monitors' main queue; it must outlive this object.
  StdioManager(std::string versionText, MainQueue& mainQueue, int inputFd = STDIN_FILENO);
  ~StdioManager();
  StdioManager(const StdioManager&) = delete;
  StdioManager& operator=(const StdioManager&) = delete;

  // Main thread, once, after both monitors were started. Starts reading the host's input.
  void startListening(OutputDeviceMonitor& outputDeviceMonitor,
                      ApplicationMonitor& applicationMonitor);

  // The controller announces no changes of its own; the popover holds it only.
  ObjectWillChange& objectWillChange() { return m_objectWillChange; }

  StdioClient& clientForTesting() { return *m_client; }

 private:
  void sendDeviceStatus(const std::shared_ptr<Device>& device) REQUIRES(m_mutex);
  void sendProcessList(const std::vector<std::shared_ptr<MatchedApplication>>& list)
      REQUIRES(m_mutex);
  // What one command does, and the words that log its arrival.
  struct CommandHandler {
    std::string_view name;
    std::string_view logText;
    void (StdioManager::*handle)(const HostCommand& command);
  };

  // On the input reader's thread. A command no handler names is ignored.
  void handleCommand(const HostCommand& command);
  void connectClient(const HostCommand& command);
  void sendAvailableDevices(const HostCommand& command);
  void killProgram(const HostCommand& command);
  void sendCurrentPath(const HostCommand& command);
  void sendCurrentVersion(const HostCommand& command);

  const std::string m_versionText;
  // Only to check that the monitors' side runs on their thread.
  [[maybe_unused]] MainQueue& m_mainQueue;
  // The working directory as last read; answers when it can no longer be read.
  std::string m_lastCurrentPath;
  ObjectWillChange m_objectWillChange;

  Mutex m_mutex;
  bool m_ready GUARDED_BY(m_mutex) = false;
  std::shared_ptr<Device> m_currentDefaultDevice GUARDED_BY(m_mutex);
  std::vector<std::shared_ptr<MatchedApplication>> m_currentProcessList GUARDED_BY(m_mutex);
  std::vector<std::shared_ptr<Device>> m_allAudioDevices GUARDED_BY(m_mutex);
  std::atomic<ApplicationMonitor*> m_applicationMonitor{nullptr};

  Cancellable m_deviceChangeSink;
  Cancellable m_devicesListChangeSink;
  Cancellable m_processListChangeSink;
  Cancellable m_commandSink;
  std::unique_ptr<StdioClient> m_client;
};

}  // namespace proctor
