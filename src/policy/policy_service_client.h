// The policy service client: access tokens, the forbidden-process rules and the device registry.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/lifetime_guard.h"
#include "base/main_thread.h"
#include "base/observable.h"
#include "base/result.h"
#include "platform/http_client.h"
#include "platform/main_queue.h"
#include "policy/device_registry_client.h"
#include "policy/records.h"
#include "policy/retry_backoff.h"
#include "policy/settings.h"

namespace proctor {

// Lives on the main thread. Construction posts the settings' problems to the main queue, starts
// the first rules download and the 30-minute refresh timer; every completion runs on the main
// thread, posted to the main queue, never inside the call that starts the operation.
//
// A rules download that fails for any reason, the token request included, is tried again after
// a growing wait (RetryBackoff) until one succeeds; the refresh timer starts nothing while a
// retry waits, and the next refresh comes 30 minutes after the latest success.
//
// Every policy-service operation gets a fresh token first. Each operation completes exactly
// once, on the main thread, with its value or a failure: `notSent` when its settings are
// missing, its URL is invalid or its token request failed (no request reached the policy
// service), `transport` or `status` when the policy service's request failed, `decode` when its
// reply does not have the expected form. Each failure is logged once, here, where it happens;
// a `notSent` caused by the settings is not logged at all. The HTTP client and the main queue
// must outlive this object; completions not run by its destruction are dropped.
class PolicyServiceClient final : public DeviceRegistryClient {
 public:
  static constexpr std::chrono::seconds kRefreshInterval{1800};
  static constexpr std::chrono::seconds kRequestTimeout{60};

  // `jitter` places each retry's wait within its band; tests pass a fixed draw.
  PolicyServiceClient(Settings settings,
                      HttpClient& http,
                      MainQueue& mainQueue,
                      JitterDraw jitter = randomJitterDraw());
  ~PolicyServiceClient() override;
  PolicyServiceClient(const PolicyServiceClient&) = delete;
  PolicyServiceClient& operator=(const PolicyServiceClient&) = delete;

  // The rules of the latest download that succeeded; replaced as a whole on the main thread.
  // A failed download keeps them.
  Published<std::vector<ForbiddenProcessRule>>& unallowedProcesses() {
    return m_unallowedProcesses;
  }
  ObjectWillChange& objectWillChange() { return m_objectWillChange; }
  // Sent on the main thread after each policy-service request answered with a 2xx status,
  // once that request's own completion has run.
  PassthroughSubject<>& requestSucceeded() override { return m_requestSucceeded; }

  // Obtains a fresh token from the identity provider: the token, or a failure of kind
  // `notSent` (settings missing or unusable), `transport` or `decode` (a reply without a token).
  void requestAccessToken(Completion<Token> completion);

  // Appends the Authorization, X-Authorization and User-Agent headers to `request` and runs it.
  // `completion` gets the body (possibly empty) of a 2xx reply, or a failure of kind
  // `transport` or `status` (any other status).
  void sendAuthorizedRequest(const Token& token,
                             HttpRequest request,
                             Completion<std::string> completion);

  // Downloads the rules: the decoded list, or why there is none.
  void fetchUnallowedProcesses(Completion<std::vector<ForbiddenProcessRule>> completion);

  Cancellable fetchDevice(const std::string& vendorId,
                          const std::string& deviceId,
                          Completion<std::optional<DeviceRegistryEntry>> completion) override;
  void addDevice(const DeviceRegistryEntry& record, Completion<void> completion) override;

 private:
  struct Context;

  // Once `cancelled` (when given) is set, `done` never runs.
  void obtainToken(std::shared_ptr<const std::atomic<bool>> cancelled, Completion<Token> done);
  // The URL of `path` at the policy service; none when it cannot be used.
  std::optional<std::string> policyUrl(std::string_view path) const;
  // Obtains a token, then sends `request` with it: the 2xx reply's body, or a failure (a token
  // request that failed is `notSent`). Runs on the main thread. Once the request's cancellation
  // flag is set, `done` never runs.
  void runAuthorized(HttpRequest request, Completion<std::string> done);
  // Whether both the identity provider and the policy service can be asked at all.
  bool canDownloadRules() const;
  void downloadRules() REQUIRES(kMainThread);
  void rulesDownloadFailed() REQUIRES(kMainThread);
  void startRefreshTimer() REQUIRES(kMainThread);

  ObjectWillChange m_objectWillChange;
  Published<std::vector<ForbiddenProcessRule>> m_unallowedProcesses{{}, &m_objectWillChange};
  std::shared_ptr<const Context> m_context;
  PassthroughSubject<> m_requestSucceeded;
  RetryBackoff m_backoff GUARDED_BY(kMainThread);
  JitterDraw m_jitter GUARDED_BY(kMainThread);
  std::unique_ptr<RepeatingTimer> m_refreshTimer GUARDED_BY(kMainThread);
  // Set while a retry waits.
  std::unique_ptr<RepeatingTimer> m_retryTimer GUARDED_BY(kMainThread);
  // Last, so destroyed first: no completion runs once destruction has begun.
  LifetimeGuard m_lifetime;
};

}  // namespace proctor
