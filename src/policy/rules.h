// The policy service client: access tokens, the forbidden-process rules and the device registry.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "platform/main_queue.h"
#include "platform/observable.h"
#include "policy/device_registry_client.h"
#include "policy/records.h"
#include "policy/settings.h"

namespace proctor {

// Lives on the main thread. Construction starts the first rules download and the 30-minute
// refresh timer; every completion runs on the main thread.
class Rules final : public DeviceRegistryClient {
 public:
  Rules(Settings settings, HttpClient& http, MainQueue& mainQueue);
  ~Rules() override;

  // The rules of the latest download that succeeded; replaced as a whole on the main thread.
  Published<std::vector<Process>>& unallowedProcesses() { return m_unallowedProcesses; }
  ObjectWillChange& objectWillChange() { return m_objectWillChange; }

  void fetchDevice(const std::string& vendorId,
                   const std::string& deviceId,
                   std::function<void(bool failed, std::optional<DeviceRegistry> record)>
                       completion) override;
  void addDevice(const DeviceRegistry& record, std::function<void(bool failed)> completion) override;

 private:
  ObjectWillChange m_objectWillChange;
  Published<std::vector<Process>> m_unallowedProcesses{{}, &m_objectWillChange};
};

}  // namespace proctor
