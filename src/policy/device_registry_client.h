// The two registry operations a device's authorization check needs.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "policy/records.h"

namespace proctor {

// Called on the main thread; completions run later on the main thread.
class DeviceRegistryClient {
 public:
  virtual ~DeviceRegistryClient() = default;

  // Asks the registry for the device with these ids. `completion` runs exactly once: with
  // `failed` false and the first record of the reply, or with `failed` true and no record
  // when the query could not be answered for any reason.
  virtual void fetchDevice(
      const std::string& vendorId,
      const std::string& deviceId,
      std::function<void(bool failed, std::optional<DeviceRegistry> record)> completion) = 0;

  // Registers `record`. `completion` gets `failed` false for a 2xx reply, true otherwise; it
  // is not called when the chain ends before the request is sent.
  virtual void addDevice(const DeviceRegistry& record,
                         std::function<void(bool failed)> completion) = 0;
};

}  // namespace proctor
