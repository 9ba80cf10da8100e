/*
 * Downloads the forbidden-process rules and queries and adds device records over HTTP, with a new
 * access token for each operation. An operation checks its URL, then runAuthorized obtains the
 * token, sends the request with it and hands back the 2xx body or a failure. HTTP callbacks come
 * on the session's thread and reach the client only through the shared Context, which posts to the
 * main thread. Rules downloads also drive two timers: a success restarts the refresh timer, a
 * failure arms a retry.
 */
#include "policy/policy_service_client.h"

#include <utility>

#include "base/output.h"
#include "base/secret_redaction.h"
#include "base/text.h"
#include "policy/records_json.h"

namespace proctor {

namespace {

// "macos" names this agent's rule set at the policy service, whatever system the agent runs on.
constexpr std::string_view kRulesPath = "/v1/unallowed-processes?platform=macos";
constexpr std::string_view kDevicesPath = "/v1/devices";
constexpr std::string_view kDeviceQueryPath = "/v1/devices?deviceIds=";

// A null flag means the operation cannot be cancelled; rules downloads, registrations and plain
// token requests set none.
bool isCancelled(const std::shared_ptr<const std::atomic<bool>>& cancelled) {
  return cancelled && cancelled->load();
}

HttpRequest prepared(std::string method) {
  HttpRequest request;
  request.method = std::move(method);
  request.idleTimeout = PolicyServiceClient::kRequestTimeout;
  return request;
}

// How much of the body of a non-2xx reply a line quotes.
constexpr std::size_t kMaxQuotedErrorBodyCharacters = 200;

// Settings that cannot be used end an operation before it sends anything.
Failure unusableSettings(std::string_view what) {
  return Failure{FailureKind::notSent, std::string(what) + " cannot be used with these settings"};
}

// The decoded body of a 2xx reply, or the request's failure; a body that does not decode is
// logged as `what`.
template <typename T>
Result<T> decodedReply(const Result<std::string>& body,
                       Result<T> (*decode)(std::string_view),
                       std::string_view what) {
  if (!body) {
    // Not logged here: the failed request has already logged it, unless the settings were at
    // fault.
    return body.failure();
  }
  sendLogQuoting("Value=", body.value(), LogLevel::debug);
  Result<T> decoded = decode(body.value());
  if (!decoded) {
    sendLog("Error decoding " + std::string(what) + ": " + decoded.failure().text, LogLevel::warn);
  }
  return decoded;
}

Result<std::optional<DeviceRegistryEntry>> firstRecord(const Result<std::string>& body) {
  Result<std::vector<DeviceRegistryEntry>> records =
      decodedReply(body, &decodeDeviceRegistries, "the device registry reply");
  if (!records) {
    return records.failure();
  }
  // An empty reply is an answer, not a failure: the caller gets success with an empty optional and
  // can tell a device without a record from a query that failed.
  if (records->empty()) {
    sendLog("The device registry reply holds no record", LogLevel::warn);
    return std::optional<DeviceRegistryEntry>();
  }
  return std::optional<DeviceRegistryEntry>(std::move(records->front()));
}

}  // namespace

// What the callbacks on the session's thread need; none of it changes after construction.
struct PolicyServiceClient::Context {
  Settings settings;
  HttpClient& http;
  MainQueue& mainQueue;
  LivenessToken alive;

  // Runs `task` on the main thread, unless the `PolicyServiceClient` is destroyed by then. Any
  // thread.
  void post(std::function<void()> task) const {
    // The token is copied into the task and checked when the task runs, not when it is posted, so
    // a client destroyed while the task waits gets no callback. The client lives on the main
    // thread too, so it cannot vanish between the check and the start of the task.
    mainQueue.post([alive = alive, task = std::move(task)] {
      if (alive.alive()) {
        task();
      }
    });
  }
};

PolicyServiceClient::PolicyServiceClient(Settings settings,
                                         HttpClient& http,
                                         MainQueue& mainQueue,
                                         JitterDraw jitter)
    : m_jitter(std::move(jitter)) {
  // A server, a proxy or the host may send any of them back; no log line shows them.
  for (const auto& secret : secretsOf(settings)) {
    logSecrets().addLasting(secret);
  }
  std::vector<SettingsProblem> problems = std::move(settings.problems);
  settings.problems.clear();
  // Built in the body, not in the initializer list: it needs `m_lifetime`, which is declared last
  // and does not exist until the member initializers have run.
  m_context = std::make_shared<const Context>(
      Context{std::move(settings), http, mainQueue, m_lifetime.token()});
  if (!problems.empty()) {
    // Goes straight to the queue, not through Context::post: the task owns the problems and uses
    // nothing of the client, so they are logged even if the client is gone by then.
    mainQueue.post([problems = std::move(problems)] {
      for (const auto& problem : problems) {
        sendLog(problem.text, problem.level);
      }
    });
  }
  downloadRules();
  startRefreshTimer();
}

PolicyServiceClient::~PolicyServiceClient() = default;

void PolicyServiceClient::startRefreshTimer() {
  // Assigning the new timer destroys the old one, which stops it, so calling this again restarts
  // the wait: after a success 10 minutes into an interval, the next refresh is 30 minutes away,
  // not 20.
  m_refreshTimer = m_context->mainQueue.startRepeatingTimer(kRefreshInterval, [this] {
    PROCTOR_ASSERT_MAIN_THREAD(m_context->mainQueue);
    if (m_retryTimer) {
      return;
    }
    sendLog("Updating rules...", LogLevel::info);
    downloadRules();
  });
}

bool PolicyServiceClient::canDownloadRules() const {
  const Settings& settings = m_context->settings;
  // Makes the checks of obtainToken and policyUrl up front: a download that failed on them would
  // arm a retry that can only fail again, as the settings do not change. The tests for presence
  // must stay before the dereferences.
  return settings.identityProviderBaseUrl && settings.clientId && settings.clientSecret &&
         m_context->http.isValidUrl(*settings.identityProviderBaseUrl + settings.tokenPath) &&
         policyUrl(kRulesPath).has_value();
}

void PolicyServiceClient::downloadRules() {
  // A deployment without its settings has nothing to retry.
  if (!canDownloadRules()) {
    return;
  }
  fetchUnallowedProcesses([this](Result<std::vector<ForbiddenProcessRule>> rules) {
    PROCTOR_ASSERT_MAIN_THREAD(m_context->mainQueue);
    if (!rules) {
      rulesDownloadFailed();
      return;
    }
    // A success ends the series of failures: the waits start over, and a retry still pending from
    // an overlapping download is dropped.
    m_backoff.reset();
    m_retryTimer.reset();
    startRefreshTimer();
    std::vector<ForbiddenProcessRule> list = std::move(rules).value();
    if (const std::size_t repeated = removeRepeatedRules(list); repeated > 0) {
      sendLog(std::to_string(repeated) +
                  " rules repeat the name of an earlier one; each name counts once",
              LogLevel::warn);
    }
    m_unallowedProcesses.set(std::move(list));
  });
}

void PolicyServiceClient::rulesDownloadFailed() {
  // An emptied list would report "nothing forbidden is running" for a failed download.
  sendLog("Rules download failed; keeping the current rules", LogLevel::warn);
  // Downloads can overlap, as a refresh may fall due while a retry's download is running. If both
  // fail, the first failure arms the retry and the second stops here; otherwise it would advance
  // the backoff again and replace the waiting timer.
  if (m_retryTimer) {
    return;
  }
  m_retryTimer = m_context->mainQueue.startRepeatingTimer(m_backoff.nextWait(m_jitter()), [this] {
    PROCTOR_ASSERT_MAIN_THREAD(m_context->mainQueue);
    // The timer repeats but is wanted once: dropping it at its first firing stops it, and an empty
    // `m_retryTimer` lets the next failure arm a new wait.
    m_retryTimer.reset();
    sendLog("Updating rules...", LogLevel::info);
    downloadRules();
  });
}

void PolicyServiceClient::requestAccessToken(Completion<Token> completion) {
  obtainToken(nullptr, std::move(completion));
}

void PolicyServiceClient::obtainToken(std::shared_ptr<const std::atomic<bool>> cancelled,
                                      Completion<Token> done) {
  const Settings& settings = m_context->settings;
  // Posts instead of calling `done`, so the completion never runs inside the caller. It copies
  // `done`, so it must be used before `done` is moved into the send callback below.
  const auto endWithoutToken = [&] {
    m_context->post([done] { done(unusableSettings("The identity provider")); });
  };
  if (!settings.identityProviderBaseUrl || !settings.clientId || !settings.clientSecret) {
    endWithoutToken();
    return;
  }
  HttpRequest request = prepared("POST");
  request.url = *settings.identityProviderBaseUrl + settings.tokenPath;
  if (!m_context->http.isValidUrl(request.url)) {
    endWithoutToken();
    return;
  }
  if (settings.userAgent) {
    request.headers.emplace_back("User-Agent", *settings.userAgent);
  }
  request.cancelled = cancelled;
  request.hasBody = true;
  // Encoded so that a '&' or '=' inside an id or secret stays part of its value: "a&b" is sent as
  // "a%26b" and cannot start a new field.
  request.body = "grant_type=client_credentials&client_id=" + percentEncode(*settings.clientId) +
                 "&client_secret=" + percentEncode(*settings.clientSecret);

  // Runs on the session's thread: only logs and posts.
  m_context->http.send(
      std::move(request), [context = m_context, cancelled = std::move(cancelled),
                           done = std::move(done)](const Result<HttpResponse>& response) {
        if (isCancelled(cancelled)) {
          response.ignoreFailure();
          return;
        }
        if (!response) {
          sendLog("Error fetching the access token " + response.failure().text, LogLevel::error);
          context->post([done, failure = response.failure()] { done(failure); });
          return;
        }
        Result<Token> token = decodeToken(response->body);
        if (!token) {
          // The reason only: the body may hold a token.
          sendLog("Error decoding the access token (status " + std::to_string(response->status) +
                      "): " + token.failure().text,
                  LogLevel::warn);
          context->post([done, failure = token.failure()] { done(failure); });
          return;
        }
        // Registered before the token is handed on, so the masking knows it by the time the
        // request that carries it can log anything.
        logSecrets().addRecent(token->access_token);
        context->post([done, token = std::move(token).value()] {
          sendLog("Access token received successfully", LogLevel::debug);
          done(token);
        });
      });
}

void PolicyServiceClient::sendAuthorizedRequest(const Token& token,
                                                HttpRequest request,
                                                Completion<std::string> completion) {
  const Settings& settings = m_context->settings;
  request.headers.emplace_back("Authorization", "Bearer " + token.access_token);
  if (settings.apiKey) {
    request.headers.emplace_back("X-Authorization", *settings.apiKey);
  }
  if (settings.userAgent) {
    request.headers.emplace_back("User-Agent", *settings.userAgent);
  }
  // Runs on the session's thread: only logs and posts.
  auto cancelled = request.cancelled;
  // `cancelled` is copied out beforehand because `request` is moved in this same call, and
  // arguments are evaluated in no fixed order.
  m_context->http.send(
      std::move(request), [context = m_context, cancelled = std::move(cancelled),
                           completion = std::move(completion)](Result<HttpResponse> response) {
        if (isCancelled(cancelled)) {
          response.ignoreFailure();
          return;
        }
        if (!response) {
          sendLog("Error fetching service: " + response.failure().text, LogLevel::error);
          context->post([completion, failure = response.failure()] { completion(failure); });
          return;
        }
        // A 204 with an empty body is a success with an empty string; a 304 is a failure.
        if (response->status < 200 || response->status > 299) {
          // An error body may echo what the request carried in a form the masking cannot
          // recognise: only its start is quoted.
          sendLogQuoting(
              "Request returned with status: " + std::to_string(response->status) + " and data: ",
              response->body, LogLevel::debug, ")", kMaxQuotedErrorBodyCharacters);
          context->post([completion, status = response->status] {
            completion(Failure{FailureKind::status, "status " + std::to_string(status)});
          });
          return;
        }
        context->post([completion, body = std::move(response->body)]() mutable {
          completion(std::move(body));
        });
      });
}

std::optional<std::string> PolicyServiceClient::policyUrl(std::string_view path) const {
  const Settings& settings = m_context->settings;
  if (!settings.policyServiceBaseUrl || !settings.apiKey) {
    return std::nullopt;
  }
  std::string url = *settings.policyServiceBaseUrl + std::string(path);
  if (!m_context->http.isValidUrl(url)) {
    return std::nullopt;
  }
  return url;
}

void PolicyServiceClient::runAuthorized(HttpRequest request, Completion<std::string> done) {
  auto cancelled = request.cancelled;
  // Capturing `this` works because both callbacks arrive through Context::post, which drops them
  // once the client is destroyed.
  obtainToken(std::move(cancelled), [this, request = std::move(request),
                                     done = std::move(done)](Result<Token> token) mutable {
    // The query may have been cancelled after the token reply was posted; stopping here keeps the
    // policy request from going out.
    if (isCancelled(request.cancelled)) {
      token.ignoreFailure();
      return;
    }
    if (!token) {
      // The kind is rewritten and the text kept: a `transport` or `decode` failure of the token
      // request becomes `notSent`, because the policy service was never asked.
      done(Failure{FailureKind::notSent, token.failure().text});
      return;
    }
    sendAuthorizedRequest(token.value(), std::move(request),
                          [this, done = std::move(done)](Result<std::string> body) {
                            // Read before `body` is moved from. Only the 2xx status counts, so a
                            // reply that does not decode still sends the signal.
                            const bool succeeded = body.ok();
                            done(std::move(body));
                            if (succeeded) {
                              m_requestSucceeded.send();
                            }
                          });
  });
}

void PolicyServiceClient::fetchUnallowedProcesses(
    Completion<std::vector<ForbiddenProcessRule>> completion) {
  PROCTOR_ASSERT_MAIN_THREAD(m_context->mainQueue);
  auto url = policyUrl(kRulesPath);
  if (!url) {
    m_context->post([completion] { completion(unusableSettings("The policy service")); });
    return;
  }
  HttpRequest request = prepared("GET");
  request.url = std::move(*url);
  runAuthorized(std::move(request), [context = m_context, completion = std::move(completion)](
                                        const Result<std::string>& body) {
    context->post(
        [completion, rules = decodedReply(body, &decodeProcesses, "the rules")]() mutable {
          completion(std::move(rules));
        });
  });
}

Cancellable PolicyServiceClient::fetchDevice(
    const std::string& vendorId,
    const std::string& deviceId,
    Completion<std::optional<DeviceRegistryEntry>> completion) {
  PROCTOR_ASSERT_MAIN_THREAD(m_context->mainQueue);
  // One flag shared by the handle, `finish` and the request, so the HTTP callbacks, runAuthorized
  // and the final task all see a cancellation.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  Cancellable handle([cancelled] { cancelled->store(true); });
  // Runs the completion unless the query was cancelled by then.
  auto finish = [context = m_context, cancelled, completion = std::move(completion)](
                    Result<std::optional<DeviceRegistryEntry>> record) {
    context->post([cancelled, completion, record = std::move(record)]() mutable {
      // Tested when the task runs: cancelling after the reply has arrived but before this task's
      // turn still drops the completion.
      if (!cancelled->load()) {
        completion(std::move(record));
      } else {
        record.ignoreFailure();
      }
    });
  };
  // The ids come from model strings any USB device can set.
  auto url =
      policyUrl(std::string(kDeviceQueryPath) + percentEncode(vendorId) + percentEncode(deviceId));
  if (!url) {
    // Even this early failure is posted by `finish`, so the caller has the handle before the
    // completion can run.
    finish(unusableSettings("The policy service"));
    return handle;
  }
  HttpRequest request = prepared("GET");
  request.url = std::move(*url);
  request.cancelled = std::move(cancelled);
  runAuthorized(std::move(request), [finish = std::move(finish)](const Result<std::string>& body) {
    finish(firstRecord(body));
  });
  return handle;
}

void PolicyServiceClient::addDevice(const DeviceRegistryEntry& record,
                                    Completion<void> completion) {
  PROCTOR_ASSERT_MAIN_THREAD(m_context->mainQueue);
  auto url = policyUrl(kDevicesPath);
  if (!url) {
    m_context->post([completion] { completion(unusableSettings("The policy service")); });
    return;
  }
  HttpRequest request = prepared("POST");
  request.url = std::move(*url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.hasBody = true;
  request.body = encodeRegistration(record);
  sendLog("Add device body:" + request.body, LogLevel::debug);
  runAuthorized(std::move(request), [context = m_context, completion = std::move(completion)](
                                        const Result<std::string>& body) {
    // The reply body is not decoded: a 2xx status alone makes the registration a success, so only
    // a failure is carried over.
    Result<void> registered = body ? Result<void>() : Result<void>(body.failure());
    context->post([completion, registered] { completion(registered); });
  });
}

}  // namespace proctor
