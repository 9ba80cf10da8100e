// The registry operations a device's authorization check needs.
#pragma once

#include <optional>
#include <string>

#include "base/observable.h"
#include "base/result.h"
#include "policy/records.h"

namespace proctor {

// Called on the main thread; completions run later on the main thread.
class DeviceRegistryClient {
 public:
  virtual ~DeviceRegistryClient() = default;

  // Asks the registry for the device with these ids. Unless the query is cancelled first,
  // `completion` runs exactly once: with the first record of the reply, or no record when the
  // registry's reply holds none; with a failure of kind `decode` when the registry answered
  // with a reply that does not decode; with a failure of kind `notSent`, `transport` or
  // `status` when the query got no answer (unusable settings or no token, a transport error, a
  // status outside 2xx). Cancelling (through the handle, or by dropping it) ends the exchange at
  // whatever step it is and drops the completion.
  [[nodiscard]] virtual Cancellable fetchDevice(
      const std::string& vendorId,
      const std::string& deviceId,
      Completion<std::optional<DeviceRegistryEntry>> completion) = 0;

  // Registers `record`. `completion` runs exactly once: success for a 2xx reply; a failure of
  // kind `notSent` when the chain ended before the request was sent (unusable settings, no
  // token), `transport` or `status` when the request failed.
  virtual void addDevice(const DeviceRegistryEntry& record, Completion<void> completion) = 0;

  // Sent after each request the policy service answered with a 2xx status: a query that got
  // no answer before may get one now.
  virtual PassthroughSubject<>& requestSucceeded() = 0;
};

}  // namespace proctor
