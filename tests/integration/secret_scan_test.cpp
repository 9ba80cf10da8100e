// The scan every run of the agent binary goes through when it ends: no line the agent wrote may
// hold the client secret, the API key or an access token the local policy service issued.
#include <algorithm>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "support/agent/agent_process.h"
#include "support/agent/agent_reports.h"
#include "support/policy/local_policy_service.h"
#include "support/secrets/secret_forms.h"
#include "support/secrets/watched_secrets.h"

namespace proctor {
namespace {

using testing::AgentProcess;
using testing::LocalPolicyService;
using testing::WatchedSecret;
using testing::watchedSecrets;
using namespace std::chrono_literals;

bool watched(std::string_view kind, std::string_view value) {
  const auto secrets = watchedSecrets();
  return std::any_of(secrets.begin(), secrets.end(), [&](const WatchedSecret& secret) {
    return secret.kind == kind && secret.value == value;
  });
}

TEST(SecretScanTest, FlagsEveryLineHoldingAWatchedValueAndMasksIt) {
  testing::watchSecret("client secret", "5f0c2a3e-secret-under-test");
  const std::vector<std::string> lines = {
      R"({"type":"log.message","data":{"message":"Starting proctoring...","level":"info"}})",
      R"({"type":"log.message","data":{"message":"body: x=5f0c2a3e-secret-under-test","level":"debug"}})",
  };
  EXPECT_NONFATAL_FAILURE(testing::expectNoWatchedSecret(lines, "the lines under test"),
                          "the client secret appears in the lines under test (line 1): "
                          R"({"type":"log.message","data":{"message":"body: x=<client secret>")");
  testing::expectNoWatchedSecret({lines.front()}, "a clean line");
}

// Every spelling an echo may give a secret is flagged, and so is the secret without its base64
// padding, which decodes to the same bytes.
TEST(SecretScanTest, FlagsEverySpellingOfAWatchedValue) {
  constexpr std::string_view kSecret = "+7bHN8sY4qVyKw3sMmoRQw==";
  testing::watchSecret("base64 secret", std::string(kSecret));
  for (const auto& [label, spelling] : testing::echoedForms(kSecret)) {
    SCOPED_TRACE(label);
    const std::vector<std::string> lines = {R"({"type":"log.message","data":{"message":"data: )" +
                                            spelling + R"(","level":"debug"}})"};
    EXPECT_NONFATAL_FAILURE(testing::expectNoWatchedSecret(lines, "an echo"),
                            "the base64 secret appears in an echo (line 0");
  }
  // Inside a longer base64 text, at any alignment.
  for (const std::string prefix : {"", "a", "ab", "proctoring:"}) {
    SCOPED_TRACE(prefix);
    const std::vector<std::string> lines = {"Basic " +
                                            testing::base64Of(prefix + std::string(kSecret))};
    EXPECT_NONFATAL_FAILURE(testing::expectNoWatchedSecret(lines, "an echo"),
                            "the base64 secret appears in an echo (line 0");
  }
}

// A real run: the service's secret, key and every token it issued to the agent are watched
// while it runs and after it has stopped, and the agent wrote none of them.
TEST(SecretScanTest, WatchesWhatTheServiceHandedOutAndTheAgentWroteNoneOfIt) {
  auto service = std::make_unique<LocalPolicyService>(LocalPolicyService::Options{
      .rulesJson = R"([{"id":1,"processName":"Chess","softwareName":"Chess"}])"});
  std::vector<std::string> tokens;
  {
    AgentProcess::Options options;
    options.environment = testing::agentEnvironment(*service);
    AgentProcess agent(options);
    ASSERT_TRUE(agent.waitForLog("Value=", 20s, 0, /*prefix=*/true));
    tokens = service->issuedTokens();
    ASSERT_FALSE(tokens.empty());
    EXPECT_TRUE(watched("client secret", service->clientSecret()));
    EXPECT_TRUE(watched("API key", service->apiKey()));
    EXPECT_TRUE(watched("access token", tokens.front()));
    const std::vector<std::string> leak = {"Authorization: Bearer " + tokens.front()};
    EXPECT_NONFATAL_FAILURE(testing::expectNoWatchedSecret(leak, "a leaking line"),
                            "the access token appears in a leaking line (line 0)");
  }
  service.reset();
  for (const auto& token : tokens) {
    EXPECT_TRUE(watched("access token", token)) << "forgotten when the service stopped";
  }
}

// The check runs when the agent's run ends: a run in which the agent writes a watched value
// fails. The agent echoes every object the host sends; a value it does not hold as a secret
// goes out as it is.
TEST(SecretScanTest, ARunInWhichTheAgentWritesAWatchedValueFails) {
  LocalPolicyService service;
  testing::watchSecret("value under test", "9e8d7c6b-not-known-to-the-agent");
  AgentProcess::Options options;
  options.environment = testing::agentEnvironment(service);
  const std::string leakingLine =
      R"({"type":"app.message","note":"9e8d7c6b-not-known-to-the-agent"})";
  EXPECT_NONFATAL_FAILURE(
      {
        AgentProcess agent(options);
        agent.send(leakingLine);
        EXPECT_TRUE(agent.waitForLog("Input received from stdin: ", 10s, 0, /*prefix=*/true));
      },
      "the value under test appears in a line the agent wrote");
}

// The secrets the agent holds stay out of its lines whoever sends them back, here the host.
TEST(SecretScanTest, TheAgentMasksTheKeyTheHostSendsBack) {
  LocalPolicyService service;
  AgentProcess::Options options;
  options.environment = testing::agentEnvironment(service);
  AgentProcess agent(options);
  agent.send(R"({"type":"app.message","note":")" + service.apiKey() + R"(","secret":")" +
             service.clientSecret() + "\"}");
  const auto echo = agent.waitForLog("Input received from stdin: ", 10s, 0, /*prefix=*/true);
  ASSERT_TRUE(echo);
  EXPECT_NE(agent.lines()[*echo].find(R"(\"note\":\"***\",\"secret\":\"***\")"), std::string::npos)
      << agent.lines()[*echo];
}

}  // namespace
}  // namespace proctor
