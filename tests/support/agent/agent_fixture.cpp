/*
 * Puts together what an end-to-end test needs: rules for the policy service, an agent whose
 * environment points at the fixture's service and sound server, and speakers as the default sink.
 */
#include "support/agent/agent_fixture.h"

#include "support/pulse/test_devices.h"

namespace proctor::testing {

std::string rulesForbidding(std::string_view processName) {
  // The name enters the JSON text as it stands, so it must need no escaping.
  return R"([{"id":1,"processName":")" + std::string(processName) + R"(","softwareName":"Chess"}])";
}

std::unique_ptr<AgentProcess> startAgent(const AgentProcess::Options& options) {
  auto agent = std::make_unique<AgentProcess>(options);
  // A missing start-up line fails the test but still returns the agent.
  EXPECT_TRUE(agent->waitForLog("Starting proctoring..."));
  return agent;
}

AgentProcess::Options AgentFixture::agentOptions(const std::vector<std::string>& extraEnvironment) {
  AgentProcess::Options options;
  options.environment = agentEnvironment(m_service, &m_daemon);
  // Appended last, because a later entry replaces an earlier one with the same key.
  options.environment.insert(options.environment.end(), extraEnvironment.begin(),
                             extraEnvironment.end());
  return options;
}

std::unique_ptr<AgentProcess> AgentFixture::startAgent(
    const std::vector<std::string>& extraEnvironment) {
  return testing::startAgent(agentOptions(extraEnvironment));
}

::testing::AssertionResult AgentFixture::speakersAsDefault() {
  if (!m_daemon.running()) {
    return ::testing::AssertionFailure() << "the sound server did not start";
  }
  // The sink has to exist before it can become the default.
  if (!m_daemon.loadNullSink(kSpeakers, kSpeakerProperties)) {
    return ::testing::AssertionFailure() << "the speakers did not load";
  }
  if (!m_daemon.setDefaultSink(kSpeakers)) {
    return ::testing::AssertionFailure() << "the speakers did not become the default";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace proctor::testing
