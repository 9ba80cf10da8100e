// The host link controller wired to real monitors over the fake platform facilities, as the agent
// wires them, its input a pipe the owner writes to. The owner's thread plays the main thread; the
// controller's reader runs on a thread of its own. Capture the output before building one.
//
//   testing::ControllerOverFakes agent("9.9.9");
//   agent.library.addDevice(...);
//   agent.start();
//   agent.send(R"({"type":"app.message","data":{"type":"connected"}})");
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "audio/output_device_monitor.h"
#include "host/stdio_manager.h"
#include "platform/fake/fake_audio_devices.h"
#include "platform/fake/fake_http_client.h"
#include "platform/fake/fake_main_queue.h"
#include "platform/fake/fake_running_applications.h"
#include "policy/policy_service_client.h"
#include "processes/application_monitor.h"

namespace proctor::testing {

class ControllerOverFakes {
 public:
  explicit ControllerOverFakes(std::string versionText, const Settings& settings = {})
      : rules(settings, http, queue) {
    if (::pipe(m_input) != 0) {
      throw std::runtime_error("cannot make the controller's input pipe");
    }
    manager = std::make_unique<StdioManager>(std::move(versionText), queue, m_input[0]);
  }
  // The reader sees the end of its input before the controller goes.
  ~ControllerOverFakes() {
    ::close(m_input[1]);
    manager.reset();
    ::close(m_input[0]);
  }
  ControllerOverFakes(const ControllerOverFakes&) = delete;
  ControllerOverFakes& operator=(const ControllerOverFakes&) = delete;

  // Starts the device monitor, asking `registry` (else the policy client), the controller and
  // the process monitor, in the agent's order.
  void start(DeviceRegistryClient* registry = nullptr) {
    monitor.start(registry != nullptr ? registry : &rules);
    manager->startListening(monitor, processes);
    processes.startMonitoring(rules);
  }

  // Writes `line` and a line feed to the controller's input; false when not all was written.
  bool send(std::string_view line) {
    std::string data(line);
    data.push_back('\n');
    return ::write(m_input[1], data.data(), data.size()) == static_cast<ssize_t>(data.size());
  }

  FakeMainQueue queue;
  FakeHttpClient http;
  PolicyServiceClient rules;
  FakeAudioDevices library;
  OutputDeviceMonitor monitor{library, queue};
  FakeRunningApplications applications;
  ApplicationMonitor processes{applications, queue};
  std::unique_ptr<StdioManager> manager;

 private:
  int m_input[2] = {-1, -1};
};

// An application as the fake lists it, started at a time of its own.
inline ApplicationInfo application(std::int32_t processId, std::string name) {
  ApplicationInfo info;
  info.processId = processId;
  info.localizedName = std::move(name);
  info.startTime = 1000 + static_cast<std::uint64_t>(processId);
  return info;
}

}  // namespace proctor::testing
