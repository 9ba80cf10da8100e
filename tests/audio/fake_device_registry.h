// A device registry a test answers by hand: it records each query and registration and keeps
// their completions until the test runs them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "policy/device_registry_client.h"

namespace proctor::testing {

class FakeDeviceRegistry final : public DeviceRegistryClient {
 public:
  using FetchCompletion = Completion<std::optional<DeviceRegistryEntry>>;
  struct Fetch {
    std::string vendorId;
    std::string deviceId;
    // Shared with the query's handle, which drops the completion the moment it cancels: the
    // HTTP client may drop a cancelled query's completion (and what it holds) at any time.
    std::shared_ptr<FetchCompletion> completion;
    std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);
  };
  struct Add {
    DeviceRegistryEntry record;
    Completion<void> completion;
  };

  Cancellable fetchDevice(const std::string& vendorId,
                          const std::string& deviceId,
                          FetchCompletion completion) override {
    fetches.push_back(
        {vendorId, deviceId, std::make_shared<FetchCompletion>(std::move(completion))});
    return Cancellable(
        [cancelled = fetches.back().cancelled, completion = fetches.back().completion] {
          *cancelled = true;
          *completion = nullptr;
        });
  }

  void addDevice(const DeviceRegistryEntry& record, Completion<void> completion) override {
    adds.push_back({record, std::move(completion)});
  }

  // Answers query `index`: its completion runs once, now, unless the query was cancelled.
  void answer(std::size_t index, Result<std::optional<DeviceRegistryEntry>> answer) {
    auto completion = std::exchange(*fetches.at(index).completion, nullptr);
    if (!*fetches.at(index).cancelled) {
      completion(std::move(answer));
    }
  }

  PassthroughSubject<>& requestSucceeded() override { return succeeded; }

  static Result<std::optional<DeviceRegistryEntry>> known(bool approved, std::uint32_t id = 7) {
    DeviceRegistryEntry record;
    record.id = id;
    record.approved = approved;
    return std::optional<DeviceRegistryEntry>(record);
  }
  // The registry answered without a record.
  static Result<std::optional<DeviceRegistryEntry>> noRecord() {
    return std::optional<DeviceRegistryEntry>();
  }
  // The query got no answer, or one that does not decode.
  static Result<std::optional<DeviceRegistryEntry>> failure(FailureKind kind) {
    return Failure{kind, "failed"};
  }

  std::vector<Fetch> fetches;
  std::vector<Add> adds;
  PassthroughSubject<> succeeded;
};

}  // namespace proctor::testing
