// The hand-driven audio layer for tests.
#include "platform/fake/fake_audio_devices.h"

#include <algorithm>

namespace proctor {

void FakeAudioDevices::addDevice(const AudioDeviceReadings& readings, bool output) {
  const auto existing = std::find_if(m_devices.begin(), m_devices.end(), [&](const Entry& entry) {
    return entry.readings.objectId == readings.objectId;
  });
  if (existing != m_devices.end()) {
    *existing = Entry{readings, output};
  } else {
    m_devices.push_back(Entry{readings, output});
  }
}

void FakeAudioDevices::removeDevice(std::uint32_t objectId) {
  std::erase_if(m_devices, [&](const Entry& entry) { return entry.readings.objectId == objectId; });
}

void FakeAudioDevices::notifyDefaultOutputChanged() {
  if (m_observer != nullptr) {
    m_observer->defaultOutputChanged();
  }
}

void FakeAudioDevices::notifyDefaultSystemOutputChanged() {
  if (m_observer != nullptr) {
    m_observer->defaultSystemOutputChanged();
  }
}

void FakeAudioDevices::notifyDeviceListChanged(const std::vector<AudioDeviceRef>& added,
                                               const std::vector<AudioDeviceRef>& removed) {
  if (m_observer != nullptr) {
    m_observer->deviceListChanged(added, removed);
  }
}

void FakeAudioDevices::plug(const AudioDeviceReadings& readings, bool output) {
  addDevice(readings, output);
  notifyDeviceListChanged({AudioDeviceRef{readings.objectId}}, {});
}

void FakeAudioDevices::change(const AudioDeviceReadings& readings) {
  addDevice(readings);
  if (m_observer != nullptr) {
    m_observer->devicesChanged({AudioDeviceRef{readings.objectId}});
  }
}

void FakeAudioDevices::unplug(std::uint32_t objectId) {
  removeDevice(objectId);
  notifyDeviceListChanged({}, {AudioDeviceRef{objectId}});
}

std::vector<AudioDeviceRef> FakeAudioDevices::allOutputDevices() const {
  std::vector<AudioDeviceRef> devices;
  for (const auto& entry : m_devices) {
    if (entry.output) {
      devices.push_back(AudioDeviceRef{entry.readings.objectId});
    }
  }
  return devices;
}

std::optional<AudioDeviceRef> FakeAudioDevices::defaultOutputDevice() const {
  if (!m_defaultOutput) {
    return std::nullopt;
  }
  return AudioDeviceRef{*m_defaultOutput};
}

std::optional<AudioDeviceRef> FakeAudioDevices::defaultSystemOutputDevice() const {
  if (!m_defaultSystemOutput) {
    return std::nullopt;
  }
  return AudioDeviceRef{*m_defaultSystemOutput};
}

bool FakeAudioDevices::isDefaultOutputDevice(AudioDeviceRef device) const {
  return m_defaultOutput == device.objectId;
}

AudioDeviceReadings FakeAudioDevices::read(AudioDeviceRef device) const {
  for (const auto& entry : m_devices) {
    if (entry.readings.objectId == device.objectId) {
      AudioDeviceReadings readings = entry.readings;
      readings.isDefaultSystemOutput = m_defaultSystemOutput == device.objectId;
      return readings;
    }
  }
  AudioDeviceReadings readings;
  readings.objectId = device.objectId;
  readings.name = std::string(kUnknownDeviceName);
  return readings;
}

}  // namespace proctor
