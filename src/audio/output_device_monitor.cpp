// The output device monitor: the device list, the registry checks and the default device.
#include "audio/output_device_monitor.h"

#include <string>
#include <utility>

#include "base/output.h"
#include "policy/device_registry_client.h"

namespace proctor {

OutputDeviceMonitor::OutputDeviceMonitor(AudioDevices& library, MainQueue& mainQueue)
    : m_library(library), m_mainQueue(mainQueue) {}

OutputDeviceMonitor::~OutputDeviceMonitor() {
  // The observer is set only by start, so there is nothing to withdraw before that. The library is
  // called here and must therefore outlive the monitor.
  if (m_started) {
    m_library.setObserver(nullptr);
  }
}

void OutputDeviceMonitor::start(DeviceRegistryClient* rules) {
  PROCTOR_ASSERT_MAIN_THREAD(m_mainQueue);
  m_rules = rules;
  for (const AudioDeviceRef library : m_library.allOutputDevices()) {
    auto device = std::make_shared<Device>(m_rules, m_library.read(library));
    // Devices join the list as their checks finish, so its order follows the registry's answers
    // and not the library's. One without ids is handed back at once.
    checkDevice(device, [this, library](const std::shared_ptr<Device>& device) {
      // Asked when the check ends, so a default that changed while the registry was answering is
      // taken as it is by then.
      if (m_library.isDefaultOutputDevice(library)) {
        device->active().set(true);
        m_defaultAudioDevice.set(device);
      }
      auto devices = m_allAudioDevices.get();
      devices.push_back(device);
      m_allAudioDevices.set(std::move(devices));
    });
  }
  if (m_rules != nullptr) {
    // A successful request shows that the registry can be reached again, which is the moment to
    // repeat the queries that got no answer.
    m_registryAnswers = m_rules->requestSucceeded().subscribe([this] { checkUnansweredAgain(); });
  }
  m_started = true;
  // Set after `m_rules`, which deviceListChanged passes on to each device it creates.
  m_library.setObserver(this);
}

void OutputDeviceMonitor::checkUnansweredAgain() {
  PROCTOR_ASSERT_MAIN_THREAD(m_mainQueue);
  for (const auto& device : m_allAudioDevices.get()) {
    // False while a query is running, so several successes in a row do not start a second query
    // for the same device.
    if (!device->awaitsRegistryAnswer()) {
      continue;
    }
    // Remembered now because the completion reports only that the check ended, not whether the
    // approval changed.
    const bool wasAllowed = device->allowed().get();
    device->checkAllowedAgain(m_lifetime.wrap([this, device, wasAllowed](const Result<void>&) {
      // The host hears of the default device's new state as of a new default.
      if (device == m_defaultAudioDevice.get() && device->allowed().get() != wasAllowed) {
        m_defaultAudioDevice.set(device);
      }
    }));
  }
}

void OutputDeviceMonitor::checkDevice(
    const std::shared_ptr<Device>& device,
    std::function<void(const std::shared_ptr<Device>&)> handBack) {
  // Entered before the check starts, since the completion may run inside checkAllowed and looks
  // for this entry.
  m_pendingChecks.emplace(device->id(), device);
  device->checkAllowed(
      m_lifetime.wrap([this, device, handBack = std::move(handBack)](const Result<void>& checked) {
        PROCTOR_ASSERT_MAIN_THREAD(m_mainQueue);
        // A device whose check cannot run (no registry client) is never listed.
        if (!checked) {
          return;
        }
        // Several pending devices can share an object id, for example after a quick replug, so the
        // entry is found by pointer. No entry means the device was removed meanwhile, and it is
        // not handed back.
        const auto [first, last] = m_pendingChecks.equal_range(device->id());
        for (auto it = first; it != last; ++it) {
          if (it->second == device) {
            // Erased first, so handBack sees the device as no longer pending. The iterator is
            // invalid from here on, hence the return; the captured pointer keeps the device alive.
            m_pendingChecks.erase(it);
            handBack(device);
            return;
          }
        }
      }));
}

void OutputDeviceMonitor::selectDefaultDevice(AudioDeviceRef device) {
  // Runs in a later turn of the main queue and searches the list as it is then. A device still
  // being checked is not in it yet; its hand-back deals with the default itself.
  m_mainQueue.post(m_lifetime.wrap([this, device] {
    const auto devices = m_allAudioDevices.get();
    for (const auto& listed : devices) {
      sendLog(
          "Checking " + std::to_string(listed->id()) + " for " + std::to_string(device.objectId),
          LogLevel::debug);
      if (listed->id() == device.objectId) {
        m_defaultAudioDevice.set(listed);
        listed->active().set(true);
      } else {
        listed->active().set(false);
      }
    }
  }));
}

void OutputDeviceMonitor::defaultSystemOutputChanged() {
  PROCTOR_ASSERT_MAIN_THREAD(m_mainQueue);
  const auto device = m_library.defaultSystemOutputDevice();
  if (!device) {
    return;
  }
  sendLog("Default device changed", LogLevel::debug);
  selectDefaultDevice(*device);
}

// Handled like a change of the system output: both notices select through the same queue, so when
// they name different devices the later selection stands.
void OutputDeviceMonitor::defaultOutputChanged() {
  PROCTOR_ASSERT_MAIN_THREAD(m_mainQueue);
  const auto device = m_library.defaultOutputDevice();
  if (!device) {
    return;
  }
  sendLog("Default output device changed", LogLevel::debug);
  selectDefaultDevice(*device);
}

void OutputDeviceMonitor::deviceListChanged(const std::vector<AudioDeviceRef>& added,
                                            const std::vector<AudioDeviceRef>& removed) {
  PROCTOR_ASSERT_MAIN_THREAD(m_mainQueue);
  for (const AudioDeviceRef library : added) {
    auto device = std::make_shared<Device>(m_rules, m_library.read(library));
    checkDevice(device, [this, library](const std::shared_ptr<Device>& device) {
      // Listed before the default is selected, because selectDefaultDevice finds devices only in
      // the list.
      auto devices = m_allAudioDevices.get();
      devices.push_back(device);
      m_allAudioDevices.set(std::move(devices));
      if (m_library.isDefaultOutputDevice(library)) {
        selectDefaultDevice(library);
      }
    });
  }

  for (const AudioDeviceRef library : removed) {
    const auto devices = m_allAudioDevices.get();
    bool listed = false;
    // Walks from the end, so of several entries with the same id the one listed last goes. The
    // decrement inside the test suits an unsigned index and skips an empty list.
    for (auto index = devices.size(); index-- > 0;) {
      if (devices[index]->id() != library.objectId) {
        continue;
      }
      listed = true;
      sendLog("Deleting device ID: " + std::to_string(library.objectId), LogLevel::debug);
      if (devices[index]->active().get()) {
        sendLog("Cannot delete device, it is still an active device", LogLevel::debug);
        const auto& first = devices.front();
        m_defaultAudioDevice.set(first);
        first->active().set(true);
      }
      // A listed device can still have a query running, after changed ids or a repeated check.
      devices[index]->cancelCheck();
      auto remaining = devices;
      remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(index));
      m_allAudioDevices.set(std::move(remaining));
      break;
    }
    if (!listed) {
      // A device unplugged while its check is still running must not join the list later,
      // nor keep a connection to the registry open.
      const auto [first, last] = m_pendingChecks.equal_range(library.objectId);
      for (auto it = first; it != last; ++it) {
        it->second->cancelCheck();
      }
      m_pendingChecks.erase(library.objectId);
    }
  }
}

void OutputDeviceMonitor::devicesChanged(const std::vector<AudioDeviceRef>& changed) {
  PROCTOR_ASSERT_MAIN_THREAD(m_mainQueue);
  for (const AudioDeviceRef library : changed) {
    // Read once and applied to listed and pending devices alike, so that entries with the same id
    // end up with the same fields.
    const AudioDeviceReadings readings = m_library.read(library);
    for (const auto& device : m_allAudioDevices.get()) {
      if (device->id() == library.objectId) {
        refreshDevice(device, readings);
      }
    }
    const auto [first, last] = m_pendingChecks.equal_range(library.objectId);
    for (auto it = first; it != last; ++it) {
      // If the ids of a pending device change, a second query starts, but the replaced one still
      // completes and hands the device back to the list.
      refreshDevice(it->second, readings);
    }
  }
}

void OutputDeviceMonitor::refreshDevice(const std::shared_ptr<Device>& device,
                                        const AudioDeviceReadings& readings) {
  // Three outcomes for the default device: new ids wait for the registry, a change the host can
  // see publishes the same pointer again, and anything less only notifies the monitor's own
  // observers.
  const Device::Refreshed refreshed = device->refresh(readings);
  if (refreshed.identifiers) {
    // Reported, if it is the default, once the registry has answered for the new ids.
    device->checkAllowed(m_lifetime.wrap([this, device](const Result<void>& checked) {
      if (checked && m_defaultAudioDevice.get() == device) {
        m_defaultAudioDevice.set(device);
      }
    }));
  } else if (m_defaultAudioDevice.get() == device && refreshed.seenByHost) {
    m_defaultAudioDevice.set(device);
  } else if (m_defaultAudioDevice.get() == device && refreshed.anything) {
    m_objectWillChange.send();
  }
}

}  // namespace proctor
