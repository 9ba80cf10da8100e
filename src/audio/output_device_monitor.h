// The output device monitor: the known audio devices, each checked against the registry, and
// the current default output device.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "audio/device.h"
#include "base/lifetime_guard.h"
#include "base/main_thread.h"
#include "base/observable.h"
#include "platform/audio_devices.h"
#include "platform/main_queue.h"

namespace proctor {

class DeviceRegistryClient;

// Everything runs on the main thread. Every entry point asserts it, also for the devices' own
// main-thread operations (checks, refreshes, cancellations), which only this monitor calls.
class OutputDeviceMonitor final : private AudioDeviceObserver {
 public:
  OutputDeviceMonitor(AudioDevices& library, MainQueue& mainQueue);
  ~OutputDeviceMonitor() override;

  // Lists the output devices, starts their checks and follows the library's notifications.
  void start(DeviceRegistryClient* rules);
  // Queues marking the listed device with `device`'s id as the default and active one.
  void selectDefaultDevice(AudioDeviceRef device);

  Published<std::shared_ptr<Device>>& defaultAudioDevice() { return m_defaultAudioDevice; }
  Published<std::vector<std::shared_ptr<Device>>>& allAudioDevices() { return m_allAudioDevices; }
  ObjectWillChange& objectWillChange() { return m_objectWillChange; }

 private:
  // Runs `device`'s check; `handBack` runs once the check hands it back, unless the device
  // was removed from the layer in the meantime.
  void checkDevice(const std::shared_ptr<Device>& device,
                   std::function<void(const std::shared_ptr<Device>&)> handBack)
      REQUIRES(kMainThread);
  // Asks the registry again about the listed devices whose query got no answer.
  void checkUnansweredAgain();
  void defaultSystemOutputChanged() override;
  void defaultOutputChanged() override;
  void deviceListChanged(const std::vector<AudioDeviceRef>& added,
                         const std::vector<AudioDeviceRef>& removed) override;
  // The same device, read anew: its fields follow, a changed vendor or product id is checked
  // again, and the host hears of it only when it is the default and its entry changed.
  void devicesChanged(const std::vector<AudioDeviceRef>& changed) override;
  void refreshDevice(const std::shared_ptr<Device>& device, const AudioDeviceReadings& readings)
      REQUIRES(kMainThread);

  AudioDevices& m_library;
  MainQueue& m_mainQueue;
  DeviceRegistryClient* m_rules GUARDED_BY(kMainThread) = nullptr;
  ObjectWillChange m_objectWillChange;
  Published<std::shared_ptr<Device>> m_defaultAudioDevice{std::make_shared<Device>(),
                                                          &m_objectWillChange};
  Published<std::vector<std::shared_ptr<Device>>> m_allAudioDevices{{}, &m_objectWillChange};
  // Devices whose check has not handed them back yet, by object id. Held, not only pointed
  // to: a cancelled query may drop its hold on the device at once, on the HTTP client's thread.
  std::multimap<std::uint32_t, std::shared_ptr<Device>> m_pendingChecks GUARDED_BY(kMainThread);
  Cancellable m_registryAnswers GUARDED_BY(kMainThread);
  bool m_started GUARDED_BY(kMainThread) = false;
  // Last, so destroyed first: tasks and completions that outlive the monitor do nothing.
  LifetimeGuard m_lifetime;
};

}  // namespace proctor
