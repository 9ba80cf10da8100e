// The policy service client over a fake HTTP client and a hand-driven main queue: the request
// chain, the refresh schedule, what each outcome logs and what reaches the completions.
#include "policy/policy_service_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>

#include "platform/fake/fake_http_client.h"
#include "platform/fake/fake_main_queue.h"
#include "policy/records_json.h"
#include "support/captured_output.h"
#include "support/failure_text.h"

namespace proctor {
namespace {

using testing::CapturedOutput;
using ::testing::ElementsAre;
using testing::failureKind;
using ::testing::IsEmpty;
using testing::LogLine;
using ::testing::Pair;

using namespace std::chrono_literals;

// Steps the client through its request chain with no network and no real time. The fake HTTP
// client holds a request until the test answers it, and the fake queue runs posted work and timers
// only when the test drains or advances it. A chain is a token request and then, if a token is
// decoded, one policy request carrying it, so tests usually pair grantToken() with answer(). After
// a reply the queue must be drained before the next request or the completion appears. Refresh and
// retry timers follow the same queue clock, so their times can be checked to the second.
constexpr std::string_view kSecret = "0b6c5f5e-1d51-4a5c-9d52-6e0c8b1f2a3d";
constexpr std::string_view kApiKey = "7f3e2d1c-0b9a-4877-a665-544332211000";
// completeSettings() sets only the host; the path is the default token path in Settings.
constexpr std::string_view kTokenUrl =
    "https://id.example.com/auth/realms/kelvora/protocol/openid-connect/token";
constexpr std::string_view kRulesUrl =
    "https://policy.example.com/v1/unallowed-processes?platform=macos";
constexpr std::string_view kTwoRules =
    R"([{"id":1,"processName":"Chess","softwareName":"Chess Inc"},)"
    R"({"id":2,"processName":"Mail","softwareName":"Mailer"}])";
// The decoded form of kTwoRules; change both together.
const std::vector<ForbiddenProcessRule> kTwoProcesses = {{1, "Chess", "Chess Inc"},
                                                         {2, "Mail", "Mailer"}};

// The client id, user agent and token path are left at their defaults, and the tests rely on these
// being "proctoring", "Quorvex" and the path in kTokenUrl.
Settings completeSettings() {
  Settings settings;
  settings.policyServiceBaseUrl = "https://policy.example.com";
  settings.identityProviderBaseUrl = "https://id.example.com";
  settings.clientSecret = std::string(kSecret);
  settings.apiKey = std::string(kApiKey);
  return settings;
}

// The token is pasted in without JSON escaping, so it must hold no quote or backslash.
std::string tokenReply(std::string_view token) {
  return R"({"access_token":")" + std::string(token) + R"(","expires_in":300})";
}

// A test calls start() and then acts as the server and the clock. Tests that build several clients
// in a loop reset m_rules first, because all of them share one queue, HTTP client and log.
class PolicyServiceClientTest : public ::testing::Test {
 protected:
  // Every retry waits the middle of its band unless a test draws otherwise: no random draw
  // decides a verdict.
  void start(Settings settings = completeSettings(), double jitterDraw = 0.5) {
    // The draw picks a place in the band of 20 % either way: 0 gives 0.8 of the wait, 1 gives 1.2,
    // and 0.5 leaves a 5 s wait at 5 s.
    m_rules = std::make_unique<PolicyServiceClient>(std::move(settings), m_http, m_queue,
                                                    [jitterDraw] { return jitterDraw; });
  }

  // Answers the oldest pending request, which must be a token request, with `token`.
  void grantToken(std::string_view token = "token-1") {
    // The answered request is handed back, so the URL check below catches a test that has got out
    // of step with the chain.
    const HttpRequest request =
        m_http.respondToOldest(FakeHttpClient::reply(200, tokenReply(token)));
    EXPECT_EQ(request.url, kTokenUrl);
    // The reply is handled on the queue; the policy request is pending only after this.
    m_queue.runPending();
  }

  // Answers the oldest pending request and runs what that posts.
  HttpRequest answer(Result<HttpResponse> response) {
    // Returned so that a test can check what was sent after answering it.
    HttpRequest request = m_http.respondToOldest(std::move(response));
    m_queue.runPending();
    return request;
  }

  // Runs the first download to the end with `rules`.
  void completeFirstDownload(std::string_view rules = kTwoRules) {
    // Needs a fresh start(): the download's token request must be the oldest one pending.
    grantToken();
    answer(FakeHttpClient::reply(200, std::string(rules)));
    // Tests then see only the lines of the operation they start themselves.
    m_output.clear();
  }

  // Declared before the client and so destroyed after it, as are the queue and the HTTP client it
  // refers to.
  CapturedOutput m_output;
  FakeMainQueue m_queue;
  FakeHttpClient m_http;
  std::unique_ptr<PolicyServiceClient> m_rules;
};

TEST_F(PolicyServiceClientTest, ConstructionRunsTheFirstDownloadWithoutAnUpdatingLine) {
  start();
  // Nothing may be logged while the constructor runs.
  EXPECT_THAT(m_output.logs(), IsEmpty());
  // The request is pending without the queue having been run, so the constructor sends it itself.
  ASSERT_EQ(m_http.pendingCount(), 1u);
  // A copy, because answering a request takes it off the pending list.
  const HttpRequest tokenRequest = m_http.pending()[0];
  EXPECT_EQ(tokenRequest.method, "POST");
  EXPECT_EQ(tokenRequest.url, kTokenUrl);
  // The client sets no Content-Type for the form itself; the integration test checks the one that
  // goes out on the wire.
  EXPECT_THAT(tokenRequest.headers, ElementsAre(Pair("User-Agent", "Quorvex")));
  EXPECT_TRUE(tokenRequest.hasBody);
  EXPECT_EQ(tokenRequest.body, "grant_type=client_credentials&client_id=proctoring&client_secret=" +
                                   std::string(kSecret));
  EXPECT_EQ(tokenRequest.idleTimeout, 60s);

  grantToken("token-1");
  ASSERT_EQ(m_http.pendingCount(), 1u);
  const HttpRequest rulesRequest = m_http.pending()[0];
  EXPECT_EQ(rulesRequest.method, "GET");
  EXPECT_EQ(rulesRequest.url, kRulesUrl);
  EXPECT_FALSE(rulesRequest.hasBody);
  EXPECT_EQ(rulesRequest.idleTimeout, 60s);
  // ElementsAre also fixes the order of the headers.
  EXPECT_THAT(rulesRequest.headers, ElementsAre(Pair("Authorization", "Bearer token-1"),
                                                Pair("X-Authorization", std::string(kApiKey)),
                                                Pair("User-Agent", "Quorvex")));

  std::vector<std::vector<ForbiddenProcessRule>> notified;
  auto subscription = m_rules->unallowedProcesses().subscribe(
      [&](const auto& rules) { notified.push_back(rules); });
  answer(FakeHttpClient::reply(200, std::string(kTwoRules)));
  // A subscriber gets the current value at once, here the empty list, and then the downloaded one.
  EXPECT_THAT(notified, ElementsAre(IsEmpty(), kTwoProcesses));
  EXPECT_EQ(m_rules->unallowedProcesses().get(), kTwoProcesses);
  EXPECT_THAT(m_output.logs(), ElementsAre(LogLine{"Access token received successfully", "debug"},
                                           LogLine{"Value=" + std::string(kTwoRules), "debug"}));
}

TEST_F(PolicyServiceClientTest, RefreshFiresEvery1800SecondsFromConstruction) {
  start();
  completeFirstDownload();
  // One second short of the interval; the next step completes the 1800 s.
  m_queue.advance(1799s);
  EXPECT_EQ(m_http.pendingCount(), 0u);
  EXPECT_THAT(m_output.logs(), IsEmpty());
  m_queue.advance(1s);
  EXPECT_THAT(m_output.logs(), ElementsAre(LogLine{"Updating rules...", "info"}));
  ASSERT_EQ(m_http.pendingCount(), 1u);
  EXPECT_EQ(m_http.pending()[0].url, kTokenUrl);
  // The first refresh is still waiting for its token, and the timer starts another download all
  // the same, so two requests are pending.
  m_queue.advance(1800s);
  EXPECT_EQ(m_http.pendingCount(), 2u);
}

// The list follows the order in which downloads finish, not the order in which they start.
TEST_F(PolicyServiceClientTest, OverlappingDownloadsLetTheLastToFinishSetTheList) {
  start();
  m_queue.advance(1800s);  // the second download starts while the first still waits
  ASSERT_EQ(m_http.pendingCount(), 2u);
  // The second download finishes first...
  m_http.respond(1, FakeHttpClient::reply(200, tokenReply("second")));
  m_queue.runPending();
  // Still index 1: the answered token request left the list and the second download's rules
  // request joined it at the end.
  m_http.respond(1, FakeHttpClient::reply(200, std::string(kTwoRules)));
  m_queue.runPending();
  EXPECT_EQ(m_rules->unallowedProcesses().get(), kTwoProcesses);
  // ...and the first, finishing last, sets the list.
  grantToken("first");
  ASSERT_EQ(m_http.pendingCount(), 1u);
  EXPECT_THAT(m_http.pending()[0].headers[0], Pair("Authorization", "Bearer first"));
  answer(FakeHttpClient::reply(200, R"([{"id":9,"processName":"Late","softwareName":"L"}])"));
  EXPECT_EQ(m_rules->unallowedProcesses().get(),
            (std::vector<ForbiddenProcessRule>{{9, "Late", "L"}}));
}

// logs holds only the lines expected after "Updating rules..." and the token line.
struct FailedDownloadCase {
  std::string_view name;
  Result<HttpResponse> response;
  std::vector<LogLine> logs;
};

TEST_F(PolicyServiceClientTest, AFailedDownloadKeepsTheRulesAndWarns) {
  // The cases fail at different steps. One element without softwareName rejects the whole reply,
  // and an empty 204 passes the status check but then fails to decode, so it does not clear the
  // list.
  const FailedDownloadCase cases[] = {
      {"status 500",
       FakeHttpClient::reply(500, "oops"),
       {{"Request returned with status: 500 and data: oops)", "debug"},
        {"Rules download failed; keeping the current rules", "warn"}}},
      {"transport error",
       FakeHttpClient::transportFailure("Connection refused"),
       {{"Error fetching service: Connection refused", "error"},
        {"Rules download failed; keeping the current rules", "warn"}}},
      {"reply that does not decode",
       FakeHttpClient::reply(200, R"([{"id":1,"processName":"a"}])"),
       {{R"(Value=[{"id":1,"processName":"a"}])", "debug"},
        {"Error decoding the rules: element 0: key softwareName is missing", "warn"},
        {"Rules download failed; keeping the current rules", "warn"}}},
      {"empty 2xx body",
       FakeHttpClient::reply(204, ""),
       {{"Value=", "debug"},
        {"Error decoding the rules: the reply is not JSON: Empty: no JSON found", "warn"},
        {"Rules download failed; keeping the current rules", "warn"}}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    start();
    // Gives the client a list to keep, so the test can tell "kept" from "still empty".
    completeFirstDownload();
    int notifications = 0;
    auto subscription =
        m_rules->unallowedProcesses().subscribe([&](const auto&) { ++notifications; });
    m_queue.advance(1800s);
    grantToken();
    answer(testCase.response);
    auto logs = m_output.logs();
    // Needs at least two captured lines, which the timer and the granted token provide.
    logs.erase(logs.begin(), logs.begin() + 2);  // "Updating rules...", the token line
    EXPECT_EQ(logs, testCase.logs);
    EXPECT_EQ(m_rules->unallowedProcesses().get(), kTwoProcesses);
    EXPECT_EQ(notifications, 1);  // the subscription's first delivery only
    // Ends this client's timers; otherwise its retry would add requests to the next case.
    m_rules.reset();
  }
}

// An empty array is a valid answer and replaces the list, unlike an empty body, which is a failed
// download.
TEST_F(PolicyServiceClientTest, EmptyArrayEmptiesTheList) {
  start();
  completeFirstDownload();
  m_queue.advance(1800s);
  grantToken();
  answer(FakeHttpClient::reply(200, "[]"));
  EXPECT_THAT(m_rules->unallowedProcesses().get(), IsEmpty());
  // The quoted value is the last line, so no warning follows it.
  EXPECT_EQ(m_output.logs().back(), (LogLine{"Value=[]", "debug"}));
}

// Names are compared without regard to case, beyond ASCII too, and the first rule of a name stays.
// Ids 2 and 6 repeat "Chess" and id 5 repeats id 3, which makes 3 dropped and 4 kept. The trailing
// space in id 7 makes it a different name.
TEST_F(PolicyServiceClientTest, ANameRepeatedInAnyCaseCountsOnce) {
  start();
  grantToken();
  answer(FakeHttpClient::reply(200, R"([{"id":1,"processName":"Chess","softwareName":"C"},)"
                                    R"({"id":2,"processName":"CHESS","softwareName":"C2"},)"
                                    R"({"id":3,"processName":"\u00c9cole","softwareName":"E"},)"
                                    R"({"id":4,"processName":"Mail","softwareName":"M"},)"
                                    R"({"id":5,"processName":"\u00e9COLE","softwareName":"E2"},)"
                                    R"({"id":6,"processName":"chess","softwareName":"C3"},)"
                                    R"({"id":7,"processName":"Chess ","softwareName":"C4"}])"));
  EXPECT_EQ(m_rules->unallowedProcesses().get(),
            (std::vector<ForbiddenProcessRule>{
                {1, "Chess", "C"}, {3, "\u00c9cole", "E"}, {4, "Mail", "M"}, {7, "Chess ", "C4"}}));
  ASSERT_FALSE(m_output.logs().empty());
  EXPECT_EQ(m_output.logs().back(),
            (LogLine{"3 rules repeat the name of an earlier one; each name counts once", "warn"}));
}

// A token failure is described by one log line, which stands between the timer's line and the
// download warning.
struct TokenFailureCase {
  std::string_view name;
  Result<HttpResponse> response;
  LogLine log;
};

TEST_F(PolicyServiceClientTest, ATokenFailureEndsTheChainWithOneLineAndNoRequest) {
  // The status appears in the decode messages but does not decide anything: the 401 fails because
  // its body holds no access_token.
  const TokenFailureCase cases[] = {
      {"transport error",
       FakeHttpClient::transportFailure("Could not resolve host: id"),
       {"Error fetching the access token Could not resolve host: id", "error"}},
      {"401 with an error body",
       FakeHttpClient::reply(401, R"({"error":"invalid_client"})"),
       {"Error decoding the access token (status 401): key access_token is missing", "warn"}},
      {"CR LF inside the token",
       FakeHttpClient::reply(200, R"({"access_token":"abc\r\nX-Injected: yes"})"),
       {"Error decoding the access token (status 200): key access_token holds a character other "
        "than visible ASCII",
        "warn"}},
      {"empty body",
       FakeHttpClient::reply(200, ""),
       {"Error decoding the access token (status 200): the reply is not JSON: Empty: no JSON found",
        "warn"}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    start();
    completeFirstDownload();
    m_queue.advance(1800s);
    answer(testCase.response);
    // Neither a policy request nor an immediate second token request may follow.
    EXPECT_EQ(m_http.pendingCount(), 0u);
    EXPECT_THAT(m_output.logs(),
                ElementsAre(LogLine{"Updating rules...", "info"}, testCase.log,
                            LogLine{"Rules download failed; keeping the current rules", "warn"}));
    EXPECT_EQ(m_rules->unallowedProcesses().get(), kTwoProcesses);
    m_rules.reset();
  }
}

// Each failure, whatever step failed, is followed by one retry after a wait of 5 s doubling up
// to 5 minutes, each within 20 % either way; a success ends the retries and a later failure
// starts again from 5 s.
TEST_F(PolicyServiceClientTest, FailedDownloadsAreRetriedAfterGrowingWaitsUntilOneSucceeds) {
  const Result<HttpResponse> tokenFailure = FakeHttpClient::transportFailure("Connection refused");
  // Doubling from 5 s gives 160 s at the sixth wait; the seventh would be 320 s and is held at 300
  // s.
  const std::chrono::milliseconds waits[] = {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s};
  // The waits add up to 915 s, so even at 1.2 times that the loop ends near 1098 s, before a
  // refresh at 1800 s could add a request.
  start();
  answer(tokenFailure);
  for (std::size_t attempt = 0; attempt < std::size(waits); ++attempt) {
    SCOPED_TRACE(attempt);
    const auto wait = waits[attempt];
    // Stops just before the shortest allowed wait: for 5 s that is 4 s less 1 ms.
    m_queue.advance(wait * 4 / 5 - 1ms);
    ASSERT_EQ(m_http.pendingCount(), 0u) << "retried early";
    // Ends just past the longest allowed wait: for 5 s, 3.999 s + 2.002 s = 6.001 s.
    m_queue.advance(wait * 2 / 5 + 2ms);
    ASSERT_EQ(m_http.pendingCount(), 1u) << "not retried in time";
    m_output.clear();
    // Rotates through a token failure, a bad status and a reply that does not decode, so the waits
    // must grow whichever step failed.
    switch (attempt % 3) {
      case 0:
        answer(tokenFailure);
        break;
      case 1:
        grantToken();
        answer(FakeHttpClient::reply(503, "busy"));
        break;
      default:
        grantToken();
        answer(FakeHttpClient::reply(200, "{}"));
        break;
    }
    EXPECT_EQ(m_output.logs().back(),
              (LogLine{"Rules download failed; keeping the current rules", "warn"}));
  }

  // 360 s is the longest a 300 s wait can become.
  m_queue.advance(360s);
  grantToken();
  answer(FakeHttpClient::reply(200, std::string(kTwoRules)));
  EXPECT_EQ(m_rules->unallowedProcesses().get(), kTwoProcesses);
  // The clock stands near 1458 s here, so a refresh still counted from construction would fire
  // within this step. The 30 minutes run from the successful download instead.
  m_queue.advance(1799s);
  EXPECT_EQ(m_http.pendingCount(), 0u) << "a retry or refresh came before 30 minutes";
  m_queue.advance(1s);
  ASSERT_EQ(m_http.pendingCount(), 1u);
  answer(tokenFailure);
  // 6 s is the longest a 5 s wait can become; had the old waits carried on, nothing would be
  // pending yet.
  m_queue.advance(6s);
  EXPECT_EQ(m_http.pendingCount(), 1u) << "the wait did not start again from 5 s";
}

// Once the waits have reached 5 minutes, the 30-minute refresh adds no download of its own:
// the downloads keep to the retries' schedule, at the shortest and the longest jitter alike.
TEST_F(PolicyServiceClientTest, TheRefreshStartsNothingWhileARetryWaits) {
  // The bounds of a 300 s wait: 300 x 0.8 = 240 and 300 x 1.2 = 360.
  for (const auto& [draw, longestWait] : {std::pair{0.0, 240s}, std::pair{1.0, 360s}}) {
    SCOPED_TRACE(draw);
    start(completeSettings(), draw);
    // The queue's clock runs on from one pass to the next, so the three hours are measured from
    // here.
    const auto startedAt = m_queue.now();
    completeFirstDownload();
    m_queue.advance(1800s);
    std::vector<std::chrono::milliseconds> sentAt;
    while (m_queue.now() < startedAt + 3h) {
      if (m_http.pendingCount() > 0) {
        // Stepping by one second gives exact times, because at both draws the waits are whole
        // seconds, from 4 s or 6 s upward.
        sentAt.push_back(m_queue.now());
        answer(FakeHttpClient::transportFailure("Connection refused"));
      }
      m_queue.advance(1s);
    }
    m_rules.reset();
    // Makes sure the loop below compares something. After the refresh at 1800 s there are 9000 s
    // left, enough for more than 20 downloads even at 360 s.
    ASSERT_GT(sentAt.size(), 10u);
    // The first gaps are still growing: 5, 10, 20, 40, 80 and 160 s before jitter. By index 8 the
    // cap is reached, and a download added by the refresh would show as a shorter gap.
    for (std::size_t i = 8; i < sentAt.size(); ++i) {
      EXPECT_EQ(sentAt[i] - sentAt[i - 1], longestWait) << "download " << i;
    }
  }
}

// Sent after each 2xx policy-service reply, whichever operation asked: a device query that got
// no answer before may get one now.
TEST_F(PolicyServiceClientTest, A2xxReplyAnnouncesThatThePolicyServiceAnswers) {
  start();
  int announcements = 0;
  auto subscription = m_rules->requestSucceeded().subscribe([&] { ++announcements; });
  grantToken();
  answer(FakeHttpClient::reply(500, ""));
  EXPECT_EQ(announcements, 0);
  // Long enough for the first retry, which is due 5 s after the failure.
  m_queue.advance(6s);
  grantToken();
  answer(FakeHttpClient::reply(200, std::string(kTwoRules)));
  // Two token replies with status 200 have arrived by now and are not counted; only the policy
  // reply is.
  EXPECT_EQ(announcements, 1);
  m_rules->addDevice(DeviceRegistryEntry{}, [](const Result<void>&) {});
  grantToken();
  answer(FakeHttpClient::reply(201, ""));
  EXPECT_EQ(announcements, 2);
}

// A token found in the body is used even when the reply's status is 500.
TEST_F(PolicyServiceClientTest, TheTokenReplyStatusIsNotExamined) {
  start();
  m_http.respondToOldest(FakeHttpClient::reply(500, tokenReply("from-500")));
  m_queue.runPending();
  ASSERT_EQ(m_http.pendingCount(), 1u);
  EXPECT_THAT(m_http.pending()[0].headers[0], Pair("Authorization", "Bearer from-500"));
}

// The settings' problems go through the queue, so they are logged in their given order only once
// the queue runs.
TEST_F(PolicyServiceClientTest, SettingsProblemsArePostedNotLoggedDuringConstruction) {
  Settings settings = completeSettings();
  settings.problems = {{LogLevel::error, "Setting apiKey is missing"},
                       {LogLevel::warn, "Configuration file /x holds secrets"}};
  settings.apiKey.reset();
  start(settings);
  EXPECT_THAT(m_output.logs(), IsEmpty());
  m_queue.runPending();
  EXPECT_THAT(m_output.logs(), ElementsAre(LogLine{"Setting apiKey is missing", "error"},
                                           LogLine{"Configuration file /x holds secrets", "warn"}));
}

TEST_F(PolicyServiceClientTest, MissingSettingsOrAnInvalidUrlSendNothing) {
  // Takes a pointer to a Settings member, so one lambda can clear any of the optional fields.
  const auto without = [](auto field) {
    Settings settings = completeSettings();
    settings.*field = std::nullopt;
    return settings;
  };
  Settings badUrl = completeSettings();
  // The space makes the host, and so the URL, invalid.
  badUrl.policyServiceBaseUrl = "https://policy example.com";
  Settings badTokenUrl = completeSettings();
  badTokenUrl.tokenPath = "/token path";
  const Settings cases[] = {without(&Settings::policyServiceBaseUrl),
                            without(&Settings::identityProviderBaseUrl),
                            without(&Settings::clientId),
                            without(&Settings::clientSecret),
                            without(&Settings::apiKey),
                            badUrl,
                            badTokenUrl};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    start(cases[i]);
    // Covers the download at construction and the one the refresh timer starts.
    m_queue.advance(1800s);
    std::vector<std::optional<FailureKind>> registrations;
    m_rules->addDevice(DeviceRegistryEntry{}, [&](const Result<void>& registered) {
      registrations.push_back(failureKind(registered));
    });
    m_queue.runPending();
    // sent() belongs to the HTTP client shared by all passes, so a request from an earlier case
    // would fail here as well.
    EXPECT_THAT(m_http.sent(), IsEmpty());
    // The registration still completes, once, even though nothing can be sent.
    EXPECT_THAT(registrations, ElementsAre(FailureKind::notSent));
    // Nothing but the timer's line, and the registration body when the policy URL is usable.
    for (const auto& log : m_output.logs()) {
      EXPECT_TRUE(log == (LogLine{"Updating rules...", "info"}) ||
                  log.message.starts_with("Add device body:"))
          << log;
    }
    EXPECT_THAT(m_rules->unallowedProcesses().get(), IsEmpty());
    m_rules.reset();
    m_output.clear();
  }
}

// An unset user agent leaves the header out altogether, in the token request and in the policy
// request.
TEST_F(PolicyServiceClientTest, WithoutAUserAgentNoneIsSent) {
  Settings settings = completeSettings();
  settings.userAgent.reset();
  start(settings);
  EXPECT_THAT(m_http.pending()[0].headers, IsEmpty());
  grantToken();
  EXPECT_THAT(m_http.pending()[0].headers,
              ElementsAre(Pair("Authorization", "Bearer token-1"),
                          Pair("X-Authorization", std::string(kApiKey))));
}

// Without encoding, the & in the client id would end the field early. A space becomes %20 rather
// than +, and a literal + becomes %2B so it is not read as a space.
TEST_F(PolicyServiceClientTest, TheTokenFormEncodesItsValues) {
  Settings settings = completeSettings();
  settings.clientId = "a b&c";
  settings.clientSecret = "x+y=%";
  start(settings);
  EXPECT_EQ(m_http.pending()[0].body,
            "grant_type=client_credentials&client_id=a%20b%26c&client_secret=x%2By%3D%25");
}

// Starts with the first download finished and the log empty, so the next pending request and the
// next log line belong to the operation under test.
class DeviceRegistryTest : public PolicyServiceClientTest {
 protected:
  void SetUp() override {
    start();
    completeFirstDownload();
  }

  // Outcome of one query. failure is empty both before the completion runs and after a success, so
  // calls has to be checked with it.
  struct Lookup {
    int calls = 0;
    // None when the registry answered.
    std::optional<FailureKind> failure;
    std::optional<DeviceRegistryEntry> record;
    Cancellable query;
  };

  // The completion shares ownership of the result, so a test may drop what this returns, as the
  // encoding test does.
  std::shared_ptr<Lookup> fetch(const std::string& vendorId, const std::string& deviceId) {
    auto result = std::make_shared<Lookup>();
    result->query = m_rules->fetchDevice(
        vendorId, deviceId, [result](Result<std::optional<DeviceRegistryEntry>> answer) {
          ++result->calls;
          // Taken before the value is moved out of the answer.
          result->failure = failureKind(answer);
          if (answer) {
            result->record = std::move(answer).value();
          }
        });
    return result;
  }
};

// Both records in the reply match the ids; the one that comes first, id 4, is handed on.
TEST_F(DeviceRegistryTest, QueryUrlCarriesTheIdsAndTheReplyGivesTheFirstRecord) {
  auto result = fetch("A1", "B2");
  grantToken();
  const std::string body =
      R"([{"id":4,"brand":"b","model":"m","vendorId":"A1","deviceId":"B2","approved":true},)"
      R"({"id":5,"brand":"c","model":"n","vendorId":"A1","deviceId":"B2","approved":false}])";
  const HttpRequest request = answer(FakeHttpClient::reply(200, body));
  EXPECT_EQ(request.url, "https://policy.example.com/v1/devices?deviceIds=A1B2");
  EXPECT_EQ(request.method, "GET");
  EXPECT_FALSE(request.hasBody);
  EXPECT_EQ(result->calls, 1);
  EXPECT_EQ(result->failure, std::nullopt);
  ASSERT_TRUE(result->record);
  EXPECT_EQ(result->record->id, 4u);
  EXPECT_TRUE(result->record->approved);
  EXPECT_EQ(m_output.logs().back(), (LogLine{"Value=" + body, "debug"}));
}

// An unencoded & would start another parameter and # would cut the query off. The non-ASCII letter
// is encoded byte by byte, as %C3%A9.
TEST_F(DeviceRegistryTest, QueryIdsArePercentEncoded) {
  fetch("a b&c=d", "\xC3\xA9/#?");
  grantToken();
  EXPECT_EQ(m_http.pending()[0].url,
            "https://policy.example.com/v1/devices?deviceIds=a%20b%26c%3Dd%C3%A9%2F%23%3F");
}

// The failure's kind tells a query that got no answer (not sent, transport, status) from one
// the registry answered with a reply that does not decode; an empty reply is no failure.
TEST_F(DeviceRegistryTest, EveryFailureCompletesExactlyOnceWithoutRecord) {
  // A case fails either at the token or at the policy reply. policyResponse is read only when
  // tokenResponse is empty.
  struct Case {
    std::string_view name;
    std::optional<Result<HttpResponse>> tokenResponse;  // none: the token is granted
    std::optional<Result<HttpResponse>> policyResponse;
    std::optional<LogLine> lastLog;
    std::optional<FailureKind> failure;
  };
  // A transport failure of the token request gives notSent, because the query itself never went
  // out; the same failure of the query gives transport. An empty array gives neither a failure nor
  // a record.
  const Case cases[] = {
      {"token transport failure", FakeHttpClient::transportFailure("timeout"), std::nullopt,
       LogLine{"Error fetching the access token timeout", "error"}, FailureKind::notSent},
      {"token does not decode", FakeHttpClient::reply(401, "{}"), std::nullopt,
       LogLine{"Error decoding the access token (status 401): key access_token is missing", "warn"},
       FailureKind::notSent},
      {"status 404", std::nullopt, FakeHttpClient::reply(404, "x"),
       LogLine{"Request returned with status: 404 and data: x)", "debug"}, FailureKind::status},
      {"transport failure", std::nullopt, FakeHttpClient::transportFailure("reset"),
       LogLine{"Error fetching service: reset", "error"}, FailureKind::transport},
      {"reply does not decode", std::nullopt,
       FakeHttpClient::reply(200, R"([{"brand":"b","model":"m","vendorId":"A","deviceId":"B"}])"),
       LogLine{"Error decoding the device registry reply: element 0: key approved is missing",
               "warn"},
       FailureKind::decode},
      {"empty array", std::nullopt, FakeHttpClient::reply(200, "[]"),
       LogLine{"The device registry reply holds no record", "warn"}, std::nullopt},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    m_output.clear();
    auto result = fetch("A1", "B2");
    if (testCase.tokenResponse) {
      answer(*testCase.tokenResponse);
    } else {
      grantToken();
      answer(*testCase.policyResponse);
    }
    // Another drain after the answer, so that a second completion would raise the count above 1.
    m_queue.runPending();
    EXPECT_EQ(m_http.pendingCount(), 0u);
    EXPECT_EQ(result->calls, 1);
    EXPECT_EQ(result->failure, testCase.failure);
    EXPECT_FALSE(result->record);
    EXPECT_EQ(m_output.logs().back(), testCase.lastLog);
  }
}

// With nothing to send there is no reply to wait for, so the completion is posted to the queue and
// runs after fetchDevice() has returned.
TEST_F(DeviceRegistryTest, UnusableSettingsStillCompleteTheQueryButLater) {
  for (const bool invalidUrl : {false, true}) {
    Settings settings = completeSettings();
    if (invalidUrl) {
      settings.policyServiceBaseUrl = "https://policy example.com";
    } else {
      settings.apiKey.reset();
    }
    // Replaces the client that SetUp() built, whose download had already finished.
    m_rules = std::make_unique<PolicyServiceClient>(settings, m_http, m_queue);
    auto result = fetch("A1", "B2");
    EXPECT_EQ(result->calls, 0);  // never inside the call
    m_queue.runPending();
    EXPECT_EQ(result->calls, 1);
    EXPECT_EQ(result->failure, FailureKind::notSent);
    EXPECT_EQ(m_http.pendingCount(), 0u);
  }
}

TEST_F(DeviceRegistryTest, TwoQueriesInFlightEachGetTheirOwnResult) {
  auto first = fetch("A1", "B2");
  auto second = fetch("C3", "D4");
  ASSERT_EQ(m_http.pendingCount(), 2u);
  // Index 1 is the second query's token request; the first query's is still at index 0.
  m_http.respond(1, FakeHttpClient::reply(200, tokenReply("token-second")));
  m_queue.runPending();
  // Answers index 0, the first query's token. Its device request goes behind the second's, which
  // gives the order checked below.
  grantToken("token-first");
  ASSERT_EQ(m_http.pendingCount(), 2u);
  const auto pending = m_http.pending();
  // URL and token must belong together; a token held in common by both chains would show here as a
  // wrong pair.
  EXPECT_EQ(pending[0].url, "https://policy.example.com/v1/devices?deviceIds=C3D4");
  EXPECT_THAT(pending[0].headers[0], Pair("Authorization", "Bearer token-second"));
  EXPECT_EQ(pending[1].url, "https://policy.example.com/v1/devices?deviceIds=A1B2");
  EXPECT_THAT(pending[1].headers[0], Pair("Authorization", "Bearer token-first"));
  // Goes to the oldest request, which is now the second query's.
  answer(FakeHttpClient::reply(
      200, R"([{"id":2,"brand":"","model":"","vendorId":"C3","deviceId":"D4","approved":true}])"));
  answer(FakeHttpClient::reply(404, "unknown"));
  EXPECT_EQ(second->calls, 1);
  ASSERT_TRUE(second->record);
  EXPECT_EQ(second->record->vendorId, "C3");
  EXPECT_EQ(first->calls, 1);
  EXPECT_EQ(first->failure, FailureKind::status);
}

TEST_F(DeviceRegistryTest, RegistrationSendsTheRecordAfterContentTypeAndLogsItFirst) {
  DeviceRegistryEntry record;
  record.brand = "Acme";
  record.model = "USB Audio:A1:B2";
  record.vendorId = "A1";
  record.deviceId = "B2";
  record.deviceType = "USB";
  record.deviceWebName = "Headset(A1:B2)";
  record.machineIdentification = "MacOSX";
  std::vector<std::optional<FailureKind>> outcomes;
  // Both replies have the same body, so the status alone separates the success from the failure.
  for (const long status : {201L, 409L}) {
    m_output.clear();
    m_rules->addDevice(record, [&](const Result<void>& registered) {
      outcomes.push_back(failureKind(registered));
    });
    const std::string body = encodeRegistration(record);
    // Checked before the token is granted: the body is logged inside addDevice() itself.
    EXPECT_THAT(m_output.logs(), ElementsAre(LogLine{"Add device body:" + body, "debug"}));
    grantToken();
    const HttpRequest request = answer(FakeHttpClient::reply(status, "{}"));
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, "https://policy.example.com/v1/devices");
    EXPECT_TRUE(request.hasBody);
    EXPECT_EQ(request.body, body);
    // The request's own header stays in front and the three common ones are added after it.
    EXPECT_THAT(request.headers, ElementsAre(Pair("Content-Type", "application/json"),
                                             Pair("Authorization", "Bearer token-1"),
                                             Pair("X-Authorization", std::string(kApiKey)),
                                             Pair("User-Agent", "Quorvex")));
  }
  EXPECT_THAT(outcomes, ElementsAre(std::nullopt, FailureKind::status));
}

// The chain ends before the registration is sent; only the token's failure is logged.
TEST_F(DeviceRegistryTest, RegistrationWithoutTokenCompletesAsNotSent) {
  std::vector<std::optional<FailureKind>> outcomes;
  m_rules->addDevice(DeviceRegistryEntry{}, [&](const Result<void>& registered) {
    outcomes.push_back(failureKind(registered));
  });
  // Drops the "Add device body:" line, so that only what the failed token writes is left to
  // compare.
  m_output.clear();
  answer(FakeHttpClient::transportFailure("down"));
  m_queue.runPending();
  EXPECT_EQ(m_http.pendingCount(), 0u);
  EXPECT_THAT(outcomes, ElementsAre(FailureKind::notSent));
  EXPECT_THAT(m_output.logs(),
              ElementsAre(LogLine{"Error fetching the access token down", "error"}));
}

TEST_F(PolicyServiceClientTest, AuthorizedRequestHandsBackEmpty2xxBodiesAndFailsOtherStatuses) {
  start();
  completeFirstDownload();
  struct Case {
    Result<HttpResponse> response;
    std::optional<FailureKind> failure;
    std::string body;
  };
  // The limits of success: 204 and 299 pass with their bodies as they are, 199 and 300 fail and
  // their bodies are not handed over.
  const Case cases[] = {
      {FakeHttpClient::reply(204, ""), std::nullopt, ""},
      {FakeHttpClient::reply(299, "edge"), std::nullopt, "edge"},
      {FakeHttpClient::reply(300, "moved"), FailureKind::status, ""},
      {FakeHttpClient::reply(199, "early"), FailureKind::status, ""},
  };
  for (const auto& testCase : cases) {
    std::vector<std::pair<std::optional<FailureKind>, std::string>> results;
    HttpRequest request;
    request.url = "https://policy.example.com/anything";
    // The caller supplies the token, so the request goes out directly and no token is asked for.
    m_rules->sendAuthorizedRequest(
        Token{"t", std::nullopt, std::nullopt}, request, [&](Result<std::string> body) {
          results.emplace_back(failureKind(body), body ? body.value() : std::string());
        });
    answer(testCase.response);
    EXPECT_THAT(results, ElementsAre(Pair(testCase.failure, testCase.body)));
  }
}

// Cancelled while its token is requested or while the registry is asked: the exchange in flight
// is told to end, no request follows it, and the completion never runs, whatever reply comes.
TEST_F(DeviceRegistryTest, ACancelledQueryEndsWhereItIsAndNeverCompletes) {
  for (const bool duringTokenRequest : {true, false}) {
    SCOPED_TRACE(duringTokenRequest ? "during the token request" : "during the query");
    m_output.clear();
    auto result = fetch("A1", "B2");
    if (!duringTokenRequest) {
      grantToken();
    }
    ASSERT_EQ(m_http.pendingCount(), 1u);
    // A copy of the request's shared flag, kept because the request leaves the pending list when
    // it is answered.
    const auto cancelled = m_http.pending()[0].cancelled;
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(cancelled->load());
    result->query.cancel();
    EXPECT_TRUE(cancelled->load());
    m_output.clear();
    // A usable token arriving late is the harder case: without the cancellation it would start the
    // device request.
    answer(duringTokenRequest ? FakeHttpClient::reply(200, tokenReply("late"))
                              : FakeHttpClient::transportFailure("the request was cancelled"));
    m_queue.runPending();
    EXPECT_EQ(m_http.pendingCount(), 0u);
    EXPECT_EQ(result->calls, 0);
    // A cancelled query does not log its late reply either.
    EXPECT_THAT(m_output.logs(), IsEmpty());
  }
}

// How an operation ends, by what the HTTP client answers it.
enum class Ending {
  unusableSettings,
  tokenNotReceived,
  tokenNotDecoded,
  transportFailure,
  statusOutside2xx,
  replyNotDecoded,
  succeeded,
  ownerDestroyed,
};
constexpr std::string_view kEndingNames[] = {
    "unusable settings",  "token not received", "token not decoded", "transport failure",
    "status outside 2xx", "reply not decoded",  "succeeded",         "owner destroyed",
};

// Each operation calls its completion exactly once however it ends, and never inside the call
// that starts it; only the destruction of its owner ends one without a call.
TEST_F(PolicyServiceClientTest, EveryOperationCompletesExactlyOnceHoweverItEnds) {
  using Calls = std::vector<std::optional<FailureKind>>;
  // A generic lambda, because the operations hand over different result types. The vector is
  // shared, so a late call would still write to live memory and be counted.
  const auto recordInto = [](const std::shared_ptr<Calls>& calls) {
    return [calls](const auto& result) { calls->push_back(failureKind(result)); };
  };
  // The kind of failure that one ending must produce for one operation.
  struct Outcome {
    Ending ending;
    // None: a value, or no call at all once the owner is destroyed.
    std::optional<FailureKind> failure;
  };
  struct Operation {
    std::string_view name;
    // Starts the operation with a completion that records each call.
    std::function<Cancellable(PolicyServiceClient&, const std::shared_ptr<Calls>&)> start;
    // False for an operation that is given its token; the replies prepared below then start with
    // the policy reply.
    bool asksForToken;
    bool asksPolicyService;
    // Read for operations that ask the policy service; a plain token request succeeds through the
    // token reply.
    std::string successBody;
    std::vector<Outcome> outcomes;
  };
  const std::vector<Outcome> policyOutcomes = {
      {Ending::unusableSettings, FailureKind::notSent},
      {Ending::tokenNotReceived, FailureKind::notSent},
      {Ending::tokenNotDecoded, FailureKind::notSent},
      {Ending::transportFailure, FailureKind::transport},
      {Ending::statusOutside2xx, FailureKind::status},
      {Ending::replyNotDecoded, FailureKind::decode},
      {Ending::succeeded, std::nullopt},
      {Ending::ownerDestroyed, std::nullopt},
  };
  // A registration's reply is not decoded.
  const std::vector<Outcome> registrationOutcomes = {
      {Ending::unusableSettings, FailureKind::notSent},
      {Ending::tokenNotReceived, FailureKind::notSent},
      {Ending::tokenNotDecoded, FailureKind::notSent},
      {Ending::transportFailure, FailureKind::transport},
      {Ending::statusOutside2xx, FailureKind::status},
      {Ending::replyNotDecoded, std::nullopt},
      {Ending::succeeded, std::nullopt},
      {Ending::ownerDestroyed, std::nullopt},
  };
  // The lists differ where the steps differ. For requestAccessToken the token request is the
  // operation itself, so its failures are transport and decode, whereas an operation that merely
  // needs a token reports notSent.
  const Operation operations[] = {
      {"requestAccessToken",
       [&](PolicyServiceClient& rules, const auto& calls) {
         rules.requestAccessToken(recordInto(calls));
         return Cancellable();
       },
       true,
       false,
       tokenReply("token-1"),
       {{Ending::unusableSettings, FailureKind::notSent},
        {Ending::tokenNotReceived, FailureKind::transport},
        {Ending::tokenNotDecoded, FailureKind::decode},
        {Ending::succeeded, std::nullopt},
        {Ending::ownerDestroyed, std::nullopt}}},
      {"sendAuthorizedRequest",
       [&](PolicyServiceClient& rules, const auto& calls) {
         HttpRequest request;
         request.url = "https://policy.example.com/anything";
         rules.sendAuthorizedRequest(Token{"t", std::nullopt, std::nullopt}, request,
                                     recordInto(calls));
         return Cancellable();
       },
       false,
       true,
       "{}",
       {{Ending::transportFailure, FailureKind::transport},
        {Ending::statusOutside2xx, FailureKind::status},
        {Ending::succeeded, std::nullopt},
        {Ending::ownerDestroyed, std::nullopt}}},
      {"fetchUnallowedProcesses",
       [&](PolicyServiceClient& rules, const auto& calls) {
         rules.fetchUnallowedProcesses(recordInto(calls));
         return Cancellable();
       },
       true, true, std::string(kTwoRules), policyOutcomes},
      {"fetchDevice",
       [&](PolicyServiceClient& rules, const auto& calls) {
         return rules.fetchDevice("A1", "B2", recordInto(calls));
       },
       true, true, R"([{"brand":"b","model":"m","vendorId":"A1","deviceId":"B2","approved":true}])",
       policyOutcomes},
      {"addDevice",
       [&](PolicyServiceClient& rules, const auto& calls) {
         rules.addDevice(DeviceRegistryEntry{}, recordInto(calls));
         return Cancellable();
       },
       true, true, "", registrationOutcomes},
  };
  Settings unusable = completeSettings();
  // Both the secret and the policy URL are unusable, so neither a token request nor a policy
  // request can be built.
  unusable.clientSecret.reset();
  unusable.policyServiceBaseUrl = "https://policy example.com";

  for (const auto& operation : operations) {
    for (const auto& [ending, failure] : operation.outcomes) {
      SCOPED_TRACE(std::string(operation.name) + ", " +
                   std::string(kEndingNames[static_cast<int>(ending)]));
      if (ending == Ending::unusableSettings) {
        // No first download is completed here, because with these settings no request is pending
        // to answer.
        start(unusable);
      } else {
        start();
        completeFirstDownload();
      }
      // The replies in the order the chain will take them. For fetchDevice ending in a bad status
      // that is the token and then 503; for sendAuthorizedRequest it is 503 alone.
      std::vector<Result<HttpResponse>> replies;
      // These endings lie beyond the token step, so operations that ask for a token must be
      // granted one first.
      const bool policyEnding = ending == Ending::transportFailure ||
                                ending == Ending::statusOutside2xx ||
                                ending == Ending::replyNotDecoded || ending == Ending::succeeded;
      if (operation.asksForToken && policyEnding) {
        replies.push_back(FakeHttpClient::reply(200, tokenReply("token-1")));
      }
      if (ending == Ending::tokenNotReceived) {
        replies.push_back(FakeHttpClient::transportFailure("down"));
      } else if (ending == Ending::tokenNotDecoded) {
        replies.push_back(FakeHttpClient::reply(401, "{}"));
      } else if (ending == Ending::transportFailure) {
        replies.push_back(FakeHttpClient::transportFailure("reset"));
      } else if (ending == Ending::statusOutside2xx) {
        replies.push_back(FakeHttpClient::reply(503, "busy"));
      } else if (ending == Ending::replyNotDecoded) {
        // An object where the rules and the device query expect an array; a registration accepts
        // it because its reply is not decoded.
        replies.push_back(FakeHttpClient::reply(200, "{}"));
      } else if (ending == Ending::succeeded && operation.asksPolicyService) {
        replies.push_back(FakeHttpClient::reply(200, operation.successBody));
      }

      auto calls = std::make_shared<Calls>();
      Cancellable query = operation.start(*m_rules, calls);
      EXPECT_THAT(*calls, IsEmpty()) << "completed inside the call";
      if (ending == Ending::ownerDestroyed) {
        // Destroyed with the operation's request still open. The late replies below carry a usable
        // token, so a chain that had survived would send another request or complete.
        m_rules.reset();
        while (m_http.pendingCount() > 0) {
          m_http.respondToOldest(FakeHttpClient::reply(200, tokenReply("late")));
          m_queue.runPending();
        }
      }
      for (auto& reply : replies) {
        // A chain has a single request open at a time; a second one here would mean it had
        // branched or been repeated.
        ASSERT_EQ(m_http.pendingCount(), 1u);
        m_http.respondToOldest(std::move(reply));
        m_queue.runPending();
      }
      m_queue.runPending();
      EXPECT_EQ(m_http.pendingCount(), 0u);
      if (ending == Ending::ownerDestroyed) {
        EXPECT_THAT(*calls, IsEmpty());
      } else {
        // Matches exactly one call, with the expected kind, or with no failure for a success.
        EXPECT_THAT(*calls, ElementsAre(failure));
      }
      // The client goes before the log is cleared, so that nothing it writes reaches the next
      // case.
      m_rules.reset();
      m_output.clear();
    }
  }
}

// Two chains are open at destruction, the first download and the query, each waiting for its
// token.
TEST_F(PolicyServiceClientTest, NothingRunsAfterDestruction) {
  start();
  Cancellable query =
      m_rules->fetchDevice("A1", "B2", [](const auto&) { ADD_FAILURE() << "completed"; });
  m_rules.reset();
  while (m_http.pendingCount() > 0) {
    // The loop does not drain the queue; the work from both late replies runs together at the step
    // below.
    m_http.respondToOldest(FakeHttpClient::reply(200, tokenReply("late")));
  }
  m_queue.runPending();
  // The client's timers must end with it, or the queue would later call into a destroyed object.
  EXPECT_EQ(m_queue.activeTimerCount(), 0u);
  EXPECT_THAT(m_http.sent().size(), 2u);  // the two token requests only
}

}  // namespace
}  // namespace proctor
