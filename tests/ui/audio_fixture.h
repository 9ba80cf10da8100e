// A real output device monitor over a hand-driven audio layer, whose registry answers at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "audio/output_device_monitor.h"
#include "platform/fake/fake_audio_devices.h"
#include "platform/fake/fake_main_queue.h"
#include "policy/device_registry_client.h"

namespace proctor::testing {

// Knows every device, approved or not as the test says; registers nothing.
class AnsweringRegistry final : public DeviceRegistryClient {
 public:
  Cancellable fetchDevice(const std::string&,
                          const std::string&,
                          Completion<std::optional<DeviceRegistryEntry>> completion) override {
    DeviceRegistryEntry record;
    record.id = 7;
    record.approved = approves;
    completion(std::optional<DeviceRegistryEntry>(record));
    return {};
  }
  void addDevice(const DeviceRegistryEntry&, Completion<void> completion) override {
    completion(Result<void>());
  }
  PassthroughSubject<>& requestSucceeded() override { return m_succeeded; }

  bool approves = true;

 private:
  PassthroughSubject<> m_succeeded;
};

inline AudioDeviceReadings usbHeadset(std::uint32_t id = 42) {
  return {.objectId = id,
          .name = "Fone de Ouvido Ação",
          .transportCode = kTransportUsb,
          .manufacturer = "Acústica Ltda",
          .modelUid = "Headset:0D8C:0014"};
}

inline AudioDeviceReadings builtInSpeakers(std::uint32_t id = 1) {
  return {.objectId = id,
          .name = "Alto-falantes",
          .transportCode = kTransportBuiltIn,
          .manufacturer = "Placa de Som",
          .modelUid = "pci-0000_00_1f.3"};
}

struct AudioFixture {
  // Lists `devices`, makes the first the default output and starts the monitor.
  void start(const std::vector<AudioDeviceReadings>& devices) {
    for (const auto& device : devices) {
      library.addDevice(device);
    }
    library.setDefaultOutput(devices.front().objectId);
    library.setDefaultSystemOutput(devices.front().objectId);
    monitor.start(&registry);
    mainQueue.runPending();
  }
  // Makes the listed device `id` the default output, as the sound server would.
  void selectDefault(std::uint32_t id) {
    library.setDefaultOutput(id);
    library.notifyDefaultOutputChanged();
    mainQueue.runPending();
  }

  FakeAudioDevices library;
  FakeMainQueue mainQueue;
  AnsweringRegistry registry;
  OutputDeviceMonitor monitor{library, mainQueue};
};

}  // namespace proctor::testing
