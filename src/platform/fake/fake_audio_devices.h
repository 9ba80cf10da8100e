// An audio-device layer that a test drives by hand: its devices, its defaults and when each
// notification is delivered.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/audio_devices.h"

namespace proctor {

// Single-threaded: the test's thread plays the main thread.
class FakeAudioDevices final : public AudioDevices {
 public:
  // Adds a device, listed after those present; `output` false makes it input-only. A device
  // with the same object id is replaced in place.
  void addDevice(const AudioDeviceReadings& readings, bool output = true);
  void removeDevice(std::uint32_t objectId);
  void setDefaultOutput(std::optional<std::uint32_t> objectId) { m_defaultOutput = objectId; }
  void setDefaultSystemOutput(std::optional<std::uint32_t> objectId) {
    m_defaultSystemOutput = objectId;
  }

  // Deliver one notification to the observer at once, if there is one.
  void notifyDefaultOutputChanged();
  void notifyDefaultSystemOutputChanged();
  void notifyDeviceListChanged(const std::vector<AudioDeviceRef>& added,
                               const std::vector<AudioDeviceRef>& removed);

  // addDevice or removeDevice followed by the matching device-list notification.
  void plug(const AudioDeviceReadings& readings, bool output = true);
  void unplug(std::uint32_t objectId);
  // New readings for a listed device, followed by the devices-changed notification.
  void change(const AudioDeviceReadings& readings);

  AudioDeviceObserver* observer() const { return m_observer; }

  std::vector<AudioDeviceRef> allOutputDevices() const override;
  std::optional<AudioDeviceRef> defaultOutputDevice() const override;
  std::optional<AudioDeviceRef> defaultSystemOutputDevice() const override;
  bool isDefaultOutputDevice(AudioDeviceRef device) const override;
  // An unknown device reads as its id with the fallback name and nothing else.
  AudioDeviceReadings read(AudioDeviceRef device) const override;
  void setObserver(AudioDeviceObserver* observer) override { m_observer = observer; }

 private:
  struct Entry {
    AudioDeviceReadings readings;
    bool output = true;
  };

  std::vector<Entry> m_devices;
  std::optional<std::uint32_t> m_defaultOutput;
  std::optional<std::uint32_t> m_defaultSystemOutput;
  AudioDeviceObserver* m_observer = nullptr;
};

}  // namespace proctor
