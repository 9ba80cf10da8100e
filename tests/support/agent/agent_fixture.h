// The usual setting of an end-to-end test: the local policy service forbidding one application
// name of the test's own and approving the USB headset's model, a private sound server, and the
// real agent started against both.
//
//   class SomeTest : public testing::AgentFixture {};
//   TEST_F(SomeTest, ...) {
//     ASSERT_TRUE(speakersAsDefault());
//     SleepingChild child(m_rule);
//     auto agent = startAgent();
#pragma once

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/agent/agent_process.h"
#include "support/agent/agent_reports.h"
#include "support/policy/local_policy_service.h"
#include "support/pulse/pulse_daemon.h"

namespace proctor::testing {

// The registry's record of the model of kUsbHeadset (support/pulse/test_devices.h), approved.
inline constexpr auto kApprovedUsbHeadsetJson =
    R"([{"id":7,"brand":"Acme","model":"Headset:0D8C:0014",)"
    R"("vendorId":"0D8C","deviceId":"0014","approved":true}])";

// Rules that forbid the one application name `processName`.
std::string rulesForbidding(std::string_view processName);

// Starts the agent and waits for its start-up line.
std::unique_ptr<AgentProcess> startAgent(const AgentProcess::Options& options);

class AgentFixture : public ::testing::Test {
 protected:
  // The options that reach m_service and m_daemon, plus `extraEnvironment` (KEY=VALUE).
  AgentProcess::Options agentOptions(const std::vector<std::string>& extraEnvironment = {});
  std::unique_ptr<AgentProcess> startAgent(const std::vector<std::string>& extraEnvironment = {});
  // The daemon runs and has the speakers as its default sink.
  ::testing::AssertionResult speakersAsDefault();

  const std::string m_rule = uniqueRuleName("Chess");
  LocalPolicyService m_service{
      {.rulesJson = rulesForbidding(m_rule), .devicesJson = kApprovedUsbHeadsetJson}};
  PulseDaemon m_daemon;
};

}  // namespace proctor::testing
