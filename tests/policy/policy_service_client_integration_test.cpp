// The policy service client over the real curl session against the local HTTPS identity provider
// and policy service, read back through the service's request log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <sys/resource.h>

#include "platform/linux/http/curl_http_client.h"
#include "policy/policy_service_client.h"
#include "policy/records_json.h"
#include "support/captured_output.h"
#include "support/failure_text.h"
#include "support/policy/local_policy_service.h"
#include "support/policy/waitable_main_queue.h"
#include "support/resident_memory.h"
#include "support/secrets/secret_forms.h"
#include "support/secrets/watched_secrets.h"

namespace proctor {
namespace {

using testing::CapturedOutput;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LocalPolicyService;
using testing::LogLine;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::RecordedRequest;
using ::testing::SizeIs;
using testing::WaitableMainQueue;

using namespace std::chrono_literals;

// Runs the client over real HTTPS: a test builds the client, pumps the main queue until an awaited
// effect shows, then compares the client's state, the captured log and the requests the service
// recorded. The JSON constants seed the service, so expected records can be written out as
// constants. A reply queued for a path replaces the seeded answer there, and must be queued before
// the request that should meet it is sent. At the end of a test the whole log is searched for the
// credentials and tokens that were in use.
constexpr std::string_view kRules = R"([{"id":1,"processName":"Chess","softwareName":"Chess Inc"},)"
                                    R"({"id":2,"processName":"Mail","softwareName":"Mailer"}])";
// What kRules decodes to, in the same order; the two must be changed together because the tests
// compare the full list.
const std::vector<ForbiddenProcessRule> kProcesses = {{1, "Chess", "Chess Inc"},
                                                      {2, "Mail", "Mailer"}};
// The second record has no deviceType and is still read as device 8, so that key is optional in a
// reply.
constexpr std::string_view kDevices =
    R"([{"id":7,"brand":"Acme","model":"USB:A1:B2","vendorId":"A1","deviceId":"B2",)"
    R"("deviceType":"USB","approved":true},)"
    R"({"id":8,"brand":"Other","model":"USB:C3:D4","vendorId":"C3","deviceId":"D4",)"
    R"("approved":false}])";
// Without the platform query: queued replies are matched by path, while the request's target also
// carries "?platform=macos".
constexpr std::string_view kRulesPath = "/v1/unallowed-processes";
// Logged after the line naming the specific error, so once this one is seen the other is already
// in the capture.
constexpr std::string_view kDownloadFailed = "Rules download failed; keeping the current rules";

// Only the two ids are set; the other fields keep their defaults.
DeviceRegistryEntry registryRecord(std::string vendorId, std::string deviceId) {
  DeviceRegistryEntry record;
  record.vendorId = std::move(vendorId);
  record.deviceId = std::move(deviceId);
  return record;
}

// Shared between the test and the completion. An empty failure means success only once calls is
// above 0, because it is also the state before the completion runs.
struct DeviceResult {
  int calls = 0;
  // None when the registry answered.
  std::optional<FailureKind> failure;
  // Empty after a failure, and also when the registry answers with an empty array.
  std::optional<DeviceRegistryEntry> record;
  Cancellable query;
};

// Holds one local service, the curl client that trusts its CA and, after start(), the client under
// test. The client works on m_queue, so tests wait by pumping that queue rather than by sleeping.
class PolicyServiceClientIntegrationTest : public ::testing::Test {
 protected:
  // m_service is declared before m_http and so is built first; caFile() is read from it here.
  PolicyServiceClientIntegrationTest()
      : m_service(std::make_unique<LocalPolicyService>(
            LocalPolicyService::Options{.rulesJson = std::string(kRules),
                                        .devicesJson = std::string(kDevices)})),
        m_http(std::make_unique<CurlHttpClient>(m_service->caFile())) {}

  // No log line of the run may hold the secret, the key or any token the service issued.
  void TearDown() override {
    // The client goes before the log is read, so a line written during its destruction is searched
    // too.
    m_rules.reset();
    // Null after replaceService(false), which has already saved that service's secrets.
    if (m_service) {
      rememberSecrets(*m_service);
    }
    for (const auto& log : m_output.logs()) {
      for (const auto& secret : m_secrets) {
        EXPECT_THAT(log.message, Not(HasSubstr(secret))) << "a secret leaked into a log line";
      }
    }
  }

  // Adds to m_secrets, so the values of a replaced service stay watched along with those of its
  // successor.
  void rememberSecrets(const LocalPolicyService& service) {
    m_secrets.insert(service.clientSecret());
    m_secrets.insert(service.apiKey());
    for (const auto& request : service.requests()) {
      // Token requests have no Authorization header. Skipping them avoids substr(7) on an empty
      // string, which throws std::out_of_range.
      if (auto authorization = request.header("Authorization"); !authorization.empty()) {
        m_secrets.insert(authorization.substr(std::string_view("Bearer ").size()));
      }
    }
  }

  void start() {
    // Construction sends the first token request at once, so replies meant for the first download
    // must be queued before this call.
    m_rules = std::make_unique<PolicyServiceClient>(m_service->settings(), *m_http, m_queue);
  }

  bool logged(const LogLine& line) {
    // One copy serves both iterators, so the search works on a fixed snapshot of the log.
    const auto logs = m_output.logs();
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  void waitForLog(const LogLine& line) {
    // A failed ASSERT leaves only this helper; the test body goes on with its own checks.
    ASSERT_TRUE(m_queue.runUntil([&] { return logged(line); })) << "never logged: " << line;
  }
  void waitForRules() {
    // Fits the first download only: the list stays filled afterwards, so this would return at once
    // during a refresh. Later downloads are awaited by their log lines.
    ASSERT_TRUE(m_queue.runUntil([&] { return !m_rules->unallowedProcesses().get().empty(); }));
  }
  void refresh() {
    // Cleared first, so that a later logged() or waitForLog() cannot match a line from an earlier
    // download.
    m_output.clear();
    // Moves the queue's clock by one interval, which fires the refresh timer without a real wait.
    m_queue.advance(PolicyServiceClient::kRefreshInterval);
  }

  // The completion holds its own reference to the result, so it writes to live memory even if the
  // test has let go of it.
  std::shared_ptr<DeviceResult> fetchDevice(const std::string& vendorId,
                                            const std::string& deviceId) {
    auto result = std::make_shared<DeviceResult>();
    result->query = m_rules->fetchDevice(
        vendorId, deviceId, [result](Result<std::optional<DeviceRegistryEntry>> answer) {
          ++result->calls;
          // Read before the value is moved out of the answer below.
          result->failure = testing::failureKind(answer);
          if (answer) {
            result->record = std::move(answer).value();
          }
        });
    return result;
  }
  void waitFor(const std::shared_ptr<DeviceResult>& result) {
    ASSERT_TRUE(m_queue.runUntil([&] { return result->calls > 0; }));
    // Drains what is already posted, so that a second call of the completion would show in the
    // count.
    m_queue.runPending();
    EXPECT_EQ(result->calls, 1);
  }

  // Keeps the order of the service's log and leaves out the token requests, which would otherwise
  // double the counts.
  std::vector<RecordedRequest> policyRequests() const {
    std::vector<RecordedRequest> requests;
    for (auto& request : m_service->requests()) {
      if (request.path != m_service->tokenPath()) {
        requests.push_back(std::move(request));
      }
    }
    return requests;
  }

  // Replaces the service by one at the same address: `trusted` false gives it a certificate
  // from a CA the client does not know; `running` false leaves the port closed.
  void replaceService(bool running) {
    // Read now because the new service must listen on the same port, and the old object is gone
    // after the reset.
    const int port = m_service->port();
    // The recorded requests, and the tokens in them, go away with the service.
    rememberSecrets(*m_service);
    // The old service must release the port before the new one can bind it; assigning a new object
    // directly would build it while the old one still listened.
    m_service.reset();
    if (running) {
      // m_http still holds the CA file of the first service, so this one's certificate fails
      // verification.
      m_service = std::make_unique<LocalPolicyService>(LocalPolicyService::Options{.port = port});
    }
  }

  // Members are destroyed from the bottom up, so the client goes before the HTTP client and the
  // queue it refers to.
  CapturedOutput m_output;
  WaitableMainQueue m_queue;
  std::unique_ptr<LocalPolicyService> m_service;
  std::unique_ptr<CurlHttpClient> m_http;
  std::unique_ptr<PolicyServiceClient> m_rules;
  std::set<std::string> m_secrets;
};

TEST_F(PolicyServiceClientIntegrationTest,
       DownloadsTheRulesWithAFormTokenRequestAndTheThreeHeaders) {
  start();
  waitForRules();
  EXPECT_EQ(m_rules->unallowedProcesses().get(), kProcesses);
  EXPECT_TRUE(logged({"Access token received successfully", "debug"}));
  EXPECT_TRUE(logged({"Value=" + std::string(kRules), "debug"}));
  // That line belongs to the refresh timer; the download started by construction does not write
  // it.
  EXPECT_FALSE(logged({"Updating rules...", "info"}));

  const auto requests = m_service->requests();
  // One token request and one rules request.
  ASSERT_THAT(requests, SizeIs(2));
  const RecordedRequest& token = requests[0];
  EXPECT_EQ(token.method, "POST");
  EXPECT_EQ(token.target, m_service->tokenPath());
  // The credentials travel in the form body, which is why the two authorization headers must be
  // absent here.
  EXPECT_EQ(token.body, "grant_type=client_credentials&client_id=proctoring&client_secret=" +
                            m_service->clientSecret());
  EXPECT_EQ(token.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(token.header("User-Agent"), "Quorvex");
  EXPECT_EQ(token.headerCount("User-Agent"), 1u);
  EXPECT_EQ(token.headerCount("Authorization"), 0u);
  EXPECT_EQ(token.headerCount("X-Authorization"), 0u);

  const RecordedRequest& rules = requests[1];
  EXPECT_EQ(rules.method, "GET");
  EXPECT_EQ(rules.target, "/v1/unallowed-processes?platform=macos");
  EXPECT_THAT(rules.header("Authorization"), MatchesRegex("Bearer [0-9a-f]{64}"));
  EXPECT_EQ(rules.header("X-Authorization"), m_service->apiKey());
  EXPECT_EQ(rules.header("User-Agent"), "Quorvex");
  // Counted because header() returns a single value and would hide a duplicate.
  for (const char* name : {"Authorization", "X-Authorization", "User-Agent"}) {
    EXPECT_EQ(rules.headerCount(name), 1u) << name;
  }
}

// Four operations reach the policy service: the first download, a refresh, a device query and a
// registration. Each asks for its own token first, which gives 4 + 4 = 8 requests.
TEST_F(PolicyServiceClientIntegrationTest, EveryPolicyRequestGetsAFreshToken) {
  start();
  waitForRules();
  refresh();
  auto query = fetchDevice("A1", "B2");
  bool registered = false;
  m_rules->addDevice(registryRecord("E5", "F6"), [&](const auto&) { registered = true; });
  ASSERT_TRUE(m_queue.runUntil([&] {
    // refresh() emptied the log, so this line can only come from the second download.
    return query->calls > 0 && registered && logged({"Value=" + std::string(kRules), "debug"});
  }));
  const auto requests = policyRequests();
  ASSERT_THAT(requests, SizeIs(4));
  std::set<std::string> tokens;
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("X-Authorization"), m_service->apiKey());
    EXPECT_EQ(request.header("User-Agent"), "Quorvex");
    tokens.insert(request.header("Authorization"));
  }
  // A set drops duplicates, so four entries for four requests means no token was used twice.
  EXPECT_THAT(tokens, SizeIs(4));
  EXPECT_THAT(m_service->requests(), SizeIs(8));
}

// The 401 shows up as a token that does not decode, not as a status failure, and the device query
// then fails with its own token request.
TEST_F(PolicyServiceClientIntegrationTest, ARefusedClientEndsTheChainWithoutAPolicyRequest) {
  Settings settings = m_service->settings();
  settings.clientSecret = "not-the-secret";
  m_rules = std::make_unique<PolicyServiceClient>(settings, *m_http, m_queue);
  waitForLog({"Error decoding the access token (status 401): key access_token is missing", "warn"});
  auto query = fetchDevice("A1", "B2");
  waitFor(query);
  EXPECT_EQ(query->failure, FailureKind::notSent);
  m_queue.runPending();
  const auto requests = m_service->requests();
  // One token request for the download and one for the query; neither is followed by a policy
  // request.
  ASSERT_THAT(requests, SizeIs(2));
  EXPECT_EQ(requests[0].path, m_service->tokenPath());
  EXPECT_EQ(requests[1].path, m_service->tokenPath());
  EXPECT_FALSE(logged({"Access token received successfully", "debug"}));
}

TEST_F(PolicyServiceClientIntegrationTest, ATokenHoldingALineBreakIsRefused) {
  // The JSON escapes decode to a real CR LF, which would end the Authorization header and start a
  // second one if the token were sent.
  m_service->queueReply(m_service->tokenPath(),
                        {.body = R"({"access_token":"abc\r\nX-Injected: 1"})"});
  start();
  waitForLog(
      {"Error decoding the access token (status 200): key access_token holds a character "
       "other than visible ASCII",
       "warn"});
  m_queue.runPending();
  EXPECT_THAT(policyRequests(), IsEmpty());
}

TEST_F(PolicyServiceClientIntegrationTest, NonSuccessRepliesLogTheStatusLineAndKeepTheRules) {
  start();
  waitForRules();
  // Queued after the first download has finished, so it meets the refresh.
  m_service->queueReply(kRulesPath, {.status = 500, .body = "server trouble"});
  refresh();
  waitForLog({std::string(kDownloadFailed), "warn"});
  EXPECT_TRUE(logged({"Request returned with status: 500 and data: server trouble)", "debug"}));
  EXPECT_EQ(m_rules->unallowedProcesses().get(), kProcesses);

  m_service->queueReply("/v1/devices", {.status = 404, .body = "x"});
  auto query = fetchDevice("A1", "B2");
  waitFor(query);
  EXPECT_EQ(query->failure, FailureKind::status);
  EXPECT_FALSE(query->record);
  EXPECT_TRUE(logged({"Request returned with status: 404 and data: x)", "debug"}));
}

// A service that echoes the API key or the client secret in any spelling, in a reply of any
// status: the quoting line masks it, and a non-2xx body is quoted to its first 200 characters.
TEST_F(PolicyServiceClientIntegrationTest, EverySpellingOfAnEchoedSecretIsMasked) {
  // Longer than the 200 characters quoted from a failed reply, so the whole run of 300 can never
  // appear in a correct quote.
  const std::string padding(300, 'p');
  for (const auto& [kind, secret] :
       {std::pair<std::string, std::string>{"API key", m_service->apiKey()},
        {"client secret", m_service->clientSecret()}}) {
    for (const auto& [label, spelling] : testing::echoedForms(secret)) {
      // The two statuses take different quoting lines: 200 is quoted after "Value=" before
      // decoding, 401 in the status line.
      for (const int status : {200, 401}) {
        SCOPED_TRACE(kind + " " + label + " " + std::to_string(status));
        // The previous client's download failed, so it has a retry waiting; it must be gone before
        // a reply is queued that this retry could take.
        m_rules.reset();
        m_output.clear();
        m_service->queueReply(kRulesPath, {.status = status,
                                           .body = R"({"error":"unknown key","received":")" +
                                                   spelling + "\"}" + padding});
        start();
        const std::string prefix =
            status == 200 ? "Value=" : "Request returned with status: 401 and data: ";
        std::string quote;
        ASSERT_TRUE(m_queue.runUntil([&] {
          for (const auto& log : m_output.logs()) {
            if (log.message.starts_with(prefix)) {
              quote = log.message;
              return true;
            }
          }
          return false;
        }));
        // The mask replaces the whole spelling: the quotes and brace around it stay intact with
        // nothing left between.
        EXPECT_THAT(quote, HasSubstr(R"("received":"***"})")) << quote;
        if (status != 200) {
          // Masked, the JSON part is 40 characters, so a 200-character quote has room for at least
          // 100 of the p's but not for 300.
          EXPECT_THAT(quote, HasSubstr(padding.substr(0, 100)));
          EXPECT_THAT(quote, Not(HasSubstr(padding))) << "quoted past 200 characters";
          // The first closing parenthesis ends the byte count and the second ends the log line.
          EXPECT_THAT(quote, MatchesRegex(".*\u2026 \\([0-9]+ bytes\\)\\)"));
        }
        // Searches all captured lines, not just the one found above.
        testing::expectNoWatchedSecret(m_output.logTexts(), "a log line");
      }
    }
  }
}

TEST_F(PolicyServiceClientIntegrationTest, AnEmpty204IsASuccess) {
  start();
  m_service->queueReply("/v1/devices", {.status = 204});
  // The outer optional tells "not called yet" from a result that has arrived.
  std::optional<Result<void>> registered;
  m_rules->addDevice(registryRecord("A9", "B9"),
                     [&](const Result<void>& result) { registered = result; });
  ASSERT_TRUE(m_queue.runUntil([&] { return registered.has_value(); }));
  EXPECT_TRUE(registered->ok());
}

TEST_F(PolicyServiceClientIntegrationTest, TwoQueriesInFlightEachGetTheirOwnRecord) {
  start();
  auto first = fetchDevice("A1", "B2");
  // Started before the first query is awaited, so both chains run together and a mixed-up reply
  // would swap ids 7 and 8.
  auto second = fetchDevice("C3", "D4");
  waitFor(first);
  waitFor(second);
  ASSERT_TRUE(first->record);
  ASSERT_TRUE(second->record);
  EXPECT_EQ(first->record->id, 7u);
  EXPECT_TRUE(first->record->approved);
  EXPECT_EQ(second->record->id, 8u);
  EXPECT_FALSE(second->record->approved);
  EXPECT_EQ(first->failure, std::nullopt);
  EXPECT_EQ(second->failure, std::nullopt);
}

TEST_F(PolicyServiceClientIntegrationTest, TheQueryUrlCarriesBothIdsAndAnUnknownDeviceHasIdZero) {
  start();
  auto known = fetchDevice("A1", "B2");
  // Awaited before the next query starts, which fixes the order of the two targets compared below.
  waitFor(known);
  auto unknown = fetchDevice("99", "AA");
  waitFor(unknown);
  std::vector<std::string> targets;
  for (const auto& request : policyRequests()) {
    if (request.path == "/v1/devices") {
      targets.push_back(request.target);
    }
  }
  // The vendor id and the device id are joined without a separator.
  EXPECT_THAT(targets, ElementsAre("/v1/devices?deviceIds=A1B2", "/v1/devices?deviceIds=99AA"));
  // The service answers an unknown device with a record, id 0 and not approved, so this is no
  // failure and no empty result.
  ASSERT_TRUE(unknown->record);
  EXPECT_EQ(unknown->record->id, 0u);
  EXPECT_FALSE(unknown->record->approved);
}

TEST_F(PolicyServiceClientIntegrationTest, RegistrationCreatesOnceThenConflicts) {
  start();
  DeviceRegistryEntry record;
  record.brand = "Acme";
  record.model = "USB Audio:E5:F6";
  record.vendorId = "E5";
  record.deviceId = "F6";
  record.deviceType = "USB";
  record.deviceWebName = "Headset(E5:F6)";
  record.machineIdentification = "MacOSX";
  std::vector<std::optional<FailureKind>> outcomes;
  for (int i = 0; i < 2; ++i) {
    m_rules->addDevice(record, [&](const Result<void>& registered) {
      outcomes.push_back(testing::failureKind(registered));
    });
    // Waits for each outcome before sending the next, so the first request is the one that creates
    // the record.
    ASSERT_TRUE(m_queue.runUntil([&] { return outcomes.size() == static_cast<size_t>(i + 1); }));
  }
  EXPECT_THAT(outcomes, ElementsAre(std::nullopt, FailureKind::status));
  const auto requests = policyRequests();
  const auto registration = std::find_if(requests.begin(), requests.end(), [](const auto& r) {
    return r.method == "POST" && r.path == "/v1/devices";
  });
  ASSERT_NE(registration, requests.end());
  // The body on the wire must match the encoder byte for byte.
  EXPECT_EQ(registration->body, encodeRegistration(record));
  EXPECT_EQ(registration->header("Content-Type"), "application/json");

  auto query = fetchDevice("E5", "F6");
  waitFor(query);
  ASSERT_TRUE(query->record);
  // The service gives the new record an id and leaves it unapproved.
  EXPECT_NE(query->record->id, 0u);
  EXPECT_FALSE(query->record->approved);
  EXPECT_EQ(query->record->deviceWebName, "Headset(E5:F6)");
}

TEST_F(PolicyServiceClientIntegrationTest, ADroppedConnectionIsAnErrorAndKeepsTheRules) {
  start();
  waitForRules();
  // Twice: curl sends a request again, once, when a reused connection dies before replying.
  m_service->queueReply(kRulesPath, {.dropConnection = true});
  m_service->queueReply(kRulesPath, {.dropConnection = true});
  refresh();
  waitForLog({std::string(kDownloadFailed), "warn"});
  const auto logs = m_output.logs();
  // The text after the prefix is the transport's own wording, so only the prefix is compared.
  EXPECT_THAT(logs, Contains(::testing::Field(&LogLine::message,
                                              ::testing::StartsWith("Error fetching service: "))));
  EXPECT_EQ(m_rules->unallowedProcesses().get(), kProcesses);
}

TEST_F(PolicyServiceClientIntegrationTest,
       AnUntrustedCertificateOrAClosedPortFailWithTheErrorLine) {
  start();
  waitForRules();
  // The closed port must come last: replaceService() reads the port from the running service, and
  // the second pass leaves none.
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "untrusted certificate" : "closed port");
    replaceService(running);
    refresh();
    ASSERT_TRUE(m_queue.runUntil([&] {
      const auto logs = m_output.logs();
      return std::any_of(logs.begin(), logs.end(), [](const LogLine& log) {
        return log.level == "error" && log.message.starts_with("Error fetching the access token ");
      });
    }));
    if (running) {
      EXPECT_THAT(m_output.logTexts(), Contains(HasSubstr("certificate")));
      // The TLS handshake fails before any HTTP request is sent.
      EXPECT_THAT(m_service->requests(), IsEmpty());
    }
    m_queue.runPending();
    EXPECT_EQ(m_rules->unallowedProcesses().get(), kProcesses);
    auto query = fetchDevice("A1", "B2");
    waitFor(query);
    // The query's own token request fails, so the query itself is not sent and its kind is not
    // transport.
    EXPECT_EQ(query->failure, FailureKind::notSent);
    EXPECT_FALSE(query->record);
  }
}

TEST_F(PolicyServiceClientIntegrationTest, RepliesOver16MiBFailWithoutBeingHeld) {
  start();
  waitForRules();
  // A chunked reply announces no length, so the limit has to be applied while the data arrives.
  m_service->queueReply(kRulesPath,
                        {.generatedBodySize = std::size_t{256} * 1024 * 1024, .chunked = true});
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is a high-water mark that Linux gives in KiB. The growth divided by 1024 is in MiB,
  // and holding the 256 MiB body would push it past 100.
  const long before = usage.ru_maxrss;
  refresh();
  waitForLog({std::string(kDownloadFailed), "warn"});
  getrusage(RUSAGE_SELF, &usage);
  if (testing::kResidentMemoryIsMeaningful) {
    EXPECT_LT((usage.ru_maxrss - before) / 1024, 100) << "MiB grown";
  }
  EXPECT_TRUE(logged({"Error fetching service: reply larger than 16 MiB", "error"}));
  EXPECT_EQ(m_rules->unallowedProcesses().get(), kProcesses);

  // One byte over the limit, which shows that the token reply is bounded as well as the policy
  // reply.
  m_service->queueReply(m_service->tokenPath(), {.generatedBodySize = kMaxReplyBytes + 1});
  refresh();
  waitForLog({"Error fetching the access token reply larger than 16 MiB", "error"});
}

}  // namespace
}  // namespace proctor
