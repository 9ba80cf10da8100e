// The agent's record of one audio device, with its identifiers and its authorization check.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/device_transport.h"
#include "base/observable.h"
#include "platform/audio_devices.h"

namespace proctor {

class DeviceRegistryClient;

// Shared between the device monitor, its default-device slot and the host link controller.
// The readings never change after construction; `active` and `allowed` change on the main
// thread and may be read from any thread.
class Device : public std::enable_shared_from_this<Device> {
 public:
  // The placeholder: every field at its default, no registry client.
  Device();
  // Reads `readings` once and derives the identifiers. `rules` may be null.
  Device(DeviceRegistryClient* rules, const AudioDeviceReadings& readings);

  std::uint32_t id() const { return m_id; }
  const std::string& uid() const { return m_uid; }
  const std::string& name() const { return m_name; }
  const std::string& description() const { return m_description; }
  std::optional<DeviceTransport> transportType() const { return m_transportType; }
  const std::string& manufacturer() const { return m_manufacturer; }
  const std::string& model() const { return m_model; }
  const std::string& vendorId() const { return m_vendorId; }
  const std::string& deviceId() const { return m_deviceId; }
  const std::string& deviceWebName() const { return m_deviceWebName; }

  AtomicPublished<bool>& active() { return m_active; }
  const AtomicPublished<bool>& active() const { return m_active; }
  AtomicPublished<bool>& allowed() { return m_allowed; }
  const AtomicPublished<bool>& allowed() const { return m_allowed; }
  ObjectWillChange& objectWillChange() { return m_objectWillChange; }

  // Main thread. Sets `allowed` from the registry and registers an unknown device, then runs
  // `completion`: at once for a device without both identifiers, after the registry's answer
  // otherwise, never for a device with identifiers but no registry client. A device owned by a
  // shared_ptr stays alive until the registry has answered; any other must outlive the query.
  void checkAllowed(std::function<void()> completion);

 private:
  // Sends the registration record of a device the registry does not know yet.
  void registerInRegistry();

  ObjectWillChange m_objectWillChange;
  std::uint32_t m_id = 0;
  std::string m_uid;
  std::string m_name;
  std::string m_description;
  std::optional<DeviceTransport> m_transportType;
  std::string m_manufacturer;
  std::string m_model;
  std::string m_vendorId;
  std::string m_deviceId;
  AtomicPublished<bool> m_active{false, &m_objectWillChange};
  AtomicPublished<bool> m_allowed{false, &m_objectWillChange};
  std::string m_deviceWebName;
  DeviceRegistryClient* m_rules = nullptr;
};

// The whole first match of `pattern` in `text` followed by its capture groups (empty text for
// a group that took no part), or an empty list when nothing matches or the pattern is invalid.
std::vector<std::string> regexCaptures(std::string_view pattern, std::string_view text);

}  // namespace proctor
