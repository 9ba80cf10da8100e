// An identity provider that accepts connections and never answers, from the agent's start on:
// the host's queries are answered the whole time, and after the agent's 60-second idle timeout
// the waiting requests give up and the headset is listed, unauthorized.
#include <gtest/gtest.h>
#include <string>

#include "fault_proxy.h"
#include "support/agent/agent_fixture.h"
#include "support/pulse/test_devices.h"

namespace proctor {
namespace {

using testing::AgentProcess;
using testing::FaultProxy;
using testing::kSpeakerProperties;
using testing::kSpeakers;
using testing::kUsbHeadset;
using testing::kUsbSink;
using testing::LocalPolicyService;
using testing::PulseDaemon;
using namespace std::chrono_literals;

// The agent's idle timeout on a request is 60 s; a loaded machine may add to it.
constexpr auto kGivesUpWithin = 120s;

TEST(SilentIdentityProviderTest, RequestsGiveUpAfterTheIdleTimeoutWhileTheHostIsAnswered) {
  LocalPolicyService service({.devicesJson = testing::kApprovedUsbHeadsetJson});
  FaultProxy identityProvider(service.port());
  identityProvider.setMode(FaultProxy::Mode::silent);
  PulseDaemon daemon;
  ASSERT_TRUE(daemon.running());
  ASSERT_TRUE(daemon.loadNullSink(kSpeakers, kSpeakerProperties));
  ASSERT_TRUE(daemon.setDefaultSink(kSpeakers));
  ASSERT_TRUE(daemon.loadNullSink(kUsbSink, kUsbHeadset));
  AgentProcess::Options options;
  options.environment = testing::agentEnvironment(service, &daemon);
  options.environment.push_back("PROCTOR_IDENTITY_PROVIDER_URL=" + identityProvider.baseUrl());
  AgentProcess agent(options);
  ASSERT_TRUE(agent.waitForLog("Starting proctoring..."));
  const auto start = std::chrono::steady_clock::now();

  int rounds = 0;
  while (!agent.waitForLog("Error fetching the access token ", 5s, 0, /*prefix=*/true)) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, kGivesUpWithin);
    EXPECT_TRUE(testing::answersQueries(agent)) << "after " << rounds * 5 << " s";
    const auto devices = testing::askDevices(agent);
    ASSERT_TRUE(devices);
    EXPECT_TRUE(testing::findDevice(*devices, kSpeakers));
    ++rounds;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 55s) << "gave up before the idle timeout";
  EXPECT_GT(identityProvider.connectionsAccepted(), 0);

  const auto devices = testing::askDevicesUntil(
      agent, [](const auto& list) { return testing::findDevice(list, kUsbSink).has_value(); });
  ASSERT_TRUE(devices);
  const auto headset = testing::findDevice(*devices, kUsbSink);
  ASSERT_TRUE(headset);
  EXPECT_FALSE(headset->isAuthorized);
  EXPECT_TRUE(agent.isRunning()) << agent.standardError();
}

}  // namespace
}  // namespace proctor
