// The agent's record of one audio device, with its identifiers and its authorization check.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/device_transport.h"
#include "base/main_thread.h"
#include "base/mutex.h"
#include "base/observable.h"
#include "base/result.h"
#include "platform/audio_devices.h"

namespace proctor {

class DeviceRegistryClient;

// Shared between the device monitor, its default-device slot and the host link controller.
// Everything but the object id changes on the main thread only (the readings when the same
// device reads differently, such as a headset that changed profile) and may be read from any
// thread. The operations marked "main thread" hold no main queue to check it: the output device
// monitor, their one caller, asserts it at each of its entry points.
class Device : public std::enable_shared_from_this<Device> {
 public:
  // The placeholder: every field at its default, no registry client.
  Device();
  // Reads `readings` once and derives the identifiers. `rules` may be null.
  Device(DeviceRegistryClient* rules, const AudioDeviceReadings& readings);

  std::uint32_t id() const { return m_id; }
  std::string uid() const { return details().uid; }
  std::string name() const { return details().name; }
  std::string description() const { return details().description; }
  std::optional<DeviceTransport> transportType() const { return details().transportType; }
  std::string manufacturer() const { return details().manufacturer; }
  std::string model() const { return details().model; }
  std::string vendorId() const { return details().vendorId; }
  std::string deviceId() const { return details().deviceId; }
  std::string deviceWebName() const { return details().deviceWebName; }

  AtomicPublished<bool>& active() { return m_active; }
  const AtomicPublished<bool>& active() const { return m_active; }
  AtomicPublished<bool>& allowed() { return m_allowed; }
  const AtomicPublished<bool>& allowed() const { return m_allowed; }
  ObjectWillChange& objectWillChange() { return m_objectWillChange; }

  // Main thread. Sets `allowed` from the registry and registers an unknown device, then runs
  // `completion` exactly once, unless the check is cancelled first: with success at once for a
  // device without both identifiers and after the registry's answer otherwise, whatever the
  // registry said (`allowed` and `awaitsRegistryAnswer` tell); with a failure of kind `notSent`
  // at once for a device with identifiers but no registry client. A device owned by a
  // shared_ptr stays alive until the registry has answered; destroying any other cancels its
  // check. When a newer check has started by then, the older answer is left unused.
  void checkAllowed(Completion<void> completion) REQUIRES(kMainThread);
  // Main thread. Whether the latest registry query got no answer (no token, a transport error,
  // a status outside 2xx) and no query runs now.
  bool awaitsRegistryAnswer() const REQUIRES(kMainThread) { return m_unanswered && !m_querying; }
  // Main thread. Asks the registry again, as `checkAllowed` does, keeping `allowed` until the
  // answer comes.
  void checkAllowedAgain(Completion<void> completion) REQUIRES(kMainThread);
  // Main thread. Ends the registry query in flight, if any; its completion never runs. A
  // registration already sent goes on.
  void cancelCheck() REQUIRES(kMainThread);

  // What `refresh` found different.
  struct Refreshed {
    bool anything = false;
    // A field of the host's device entry.
    bool seenByHost = false;
    // The vendor or product id: the registry's answer no longer applies.
    bool identifiers = false;
  };
  // Main thread. Takes new readings of this device and derives the fields again as at
  // construction; the object id, `active` and the registry client stay, and so does `allowed`
  // unless the vendor or product id changed (it is then false until a new check).
  Refreshed refresh(const AudioDeviceReadings& readings) REQUIRES(kMainThread);

 private:
  // Everything read or derived from the audio layer's readings.
  struct Details {
    std::string uid;
    std::string name;
    std::string description;
    std::optional<DeviceTransport> transportType;
    std::string manufacturer;
    std::string model;
    std::string vendorId;
    std::string deviceId;
    std::string deviceWebName;
    friend bool operator==(const Details&, const Details&) = default;
  };
  static Details derive(std::uint32_t id, const AudioDeviceReadings& readings);
  Details details() const;
  void queryRegistry(std::uint64_t check, Completion<void> completion) REQUIRES(kMainThread);
  // Sends the registration record of a device the registry does not know yet.
  void registerInRegistry() REQUIRES(kMainThread);

  ObjectWillChange m_objectWillChange;
  std::uint32_t m_id = 0;
  mutable Mutex m_detailsMutex;
  Details m_details GUARDED_BY(m_detailsMutex);
  AtomicPublished<bool> m_active{false, &m_objectWillChange};
  AtomicPublished<bool> m_allowed{false, &m_objectWillChange};
  DeviceRegistryClient* m_rules = nullptr;
  // Main thread: checks started, so that the answer to a check that a newer one replaced (the
  // device's ids changed meanwhile) is not taken.
  std::uint64_t m_checks GUARDED_BY(kMainThread) = 0;
  // Main-thread state of the registry query.
  Cancellable m_query GUARDED_BY(kMainThread);
  std::vector<Cancellable> m_replacedQueries GUARDED_BY(kMainThread);
  bool m_querying GUARDED_BY(kMainThread) = false;
  bool m_unanswered GUARDED_BY(kMainThread) = false;
};

// The whole first match of `pattern` in `text` followed by its capture groups (empty text for
// a group that took no part), or an empty list when nothing matches or the pattern is invalid.
std::vector<std::string> regexCaptures(std::string_view pattern, std::string_view text);

}  // namespace proctor
