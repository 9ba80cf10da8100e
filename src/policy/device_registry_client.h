// The registry operations a device's authorization check needs.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/observable.h"
#include "policy/records.h"

namespace proctor {

// Called on the main thread; completions run later on the main thread.
class DeviceRegistryClient {
 public:
  virtual ~DeviceRegistryClient() = default;

  // Asks the registry for the device with these ids. Unless the query is cancelled first,
  // `completion` runs exactly once: with `failed` false and the first record of the reply;
  // with `failed` false and no record when the registry answered with no usable record; with
  // `failed` true and no record when the query got no answer (no token, a transport error, a
  // status outside 2xx, unusable settings). Cancelling (through the handle, or by dropping it)
  // ends the exchange at whatever step it is and drops the completion.
  [[nodiscard]] virtual Cancellable fetchDevice(
      const std::string& vendorId,
      const std::string& deviceId,
      std::function<void(bool failed, std::optional<DeviceRegistry> record)> completion) = 0;

  // Registers `record`. `completion` gets `failed` false for a 2xx reply, true otherwise; it
  // is not called when the chain ends before the request is sent.
  virtual void addDevice(const DeviceRegistry& record,
                         std::function<void(bool failed)> completion) = 0;

  // Sent after each request the policy service answered with a 2xx status: a query that got
  // no answer before may get one now.
  virtual PassthroughSubject<>& requestSucceeded() = 0;
};

}  // namespace proctor
