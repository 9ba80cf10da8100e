// The sound server killed while a headset is plugged in and the host is connected, then started
// again: meanwhile the agent answers from what it had; afterwards it lists what the new server
// has and reports the new default device.
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/agent/agent_fixture.h"
#include "support/pulse/test_devices.h"

namespace proctor {
namespace {

using testing::AgentProcess;
using testing::kSpeakerProperties;
using testing::kSpeakers;
using testing::kUsbHeadset;
using testing::kUsbSink;
using testing::LocalPolicyService;
using testing::PulseDaemon;
using testing::ReportedDevice;
using namespace std::chrono_literals;

constexpr auto kDockSink = "alsa_output.usb-Bolt_Dock-00.analog-stereo";
// A model the registry does not know: the agent registers it and it stays unauthorized.
const PulseDaemon::Properties kUsbDock = {
    {"device.class", "sound"},          {"device.bus", "usb"},
    {"device.vendor.id", "1a2b"},       {"device.product.id", "3c4d"},
    {"device.vendor.name", "Bolt"},     {"device.product.name", "Dock"},
    {"device.description", "Bolt Dock"}};

struct Sink {
  const char* name;
  const PulseDaemon::Properties* properties;
};

struct RestartCase {
  const char* description;
  // What the new server holds, loaded in this order; the last one listed is its default.
  std::vector<Sink> sinks;
  const char* newDefault;
};

const RestartCase kRestartCases[] = {
    {"the same devices, the speakers now the default",
     {{kUsbSink, &kUsbHeadset}, {kSpeakers, &kSpeakerProperties}},
     kSpeakers},
    {"the speakers and a dock in place of the headset, the dock the default",
     {{kSpeakers, &kSpeakerProperties}, {kDockSink, &kUsbDock}},
     kDockSink},
};

std::set<std::string> namesOf(const std::vector<ReportedDevice>& devices) {
  std::set<std::string> names;
  for (const auto& device : devices) {
    names.insert(device.unmanagedId);
  }
  return names;
}

// Listed exactly `expected`, only `active` active.
bool listedAsExpected(const std::vector<ReportedDevice>& devices,
                      const std::set<std::string>& expected,
                      std::string_view active) {
  return devices.size() == expected.size() && namesOf(devices) == expected &&
         std::all_of(devices.begin(), devices.end(), [&](const ReportedDevice& device) {
           return device.isActive == (device.unmanagedId == active);
         });
}

bool isStatusOf(std::string_view raw, std::string_view unmanagedId) {
  const auto line = testing::parseAgentLine(raw);
  return line && line->kind == "device-status" &&
         testing::reportedDeviceStatus(raw).unmanagedId == unmanagedId;
}

TEST(SoundServerFaultTest, AfterARestartTheListIsRightAndTheNewDefaultIsReported) {
  for (const auto& restart : kRestartCases) {
    SCOPED_TRACE(restart.description);
    LocalPolicyService service({.devicesJson = testing::kApprovedUsbHeadsetJson});
    PulseDaemon daemon;
    ASSERT_TRUE(daemon.running());
    ASSERT_TRUE(daemon.loadNullSink(kSpeakers, kSpeakerProperties));
    ASSERT_TRUE(daemon.loadNullSink(kUsbSink, kUsbHeadset));
    ASSERT_TRUE(daemon.setDefaultSink(kUsbSink));
    AgentProcess::Options options;
    options.environment = testing::agentEnvironment(service, &daemon);
    AgentProcess agent(options);
    ASSERT_TRUE(agent.waitForLog("Starting proctoring..."));
    agent.send(testing::hostCommand("connected"));
    const std::set<std::string> before = {kSpeakers, kUsbSink};
    ASSERT_TRUE(testing::askDevicesUntil(
        agent, [&](const auto& devices) { return listedAsExpected(devices, before, kUsbSink); }));
    ASSERT_TRUE(agent.waitForLine([](std::string_view raw) { return isStatusOf(raw, kUsbSink); }));

    // While the server is away the agent keeps what it had.
    std::size_t mark = agent.lines().size();
    daemon.kill();
    ASSERT_TRUE(
        agent.waitForLog("Lost the connection to the sound server: ", 10s, mark, /*prefix=*/true));
    EXPECT_TRUE(testing::answersQueries(agent));
    const auto during = testing::askDevices(agent);
    ASSERT_TRUE(during);
    EXPECT_TRUE(listedAsExpected(*during, before, kUsbSink));

    mark = agent.lines().size();
    ASSERT_TRUE(daemon.start());
    for (const auto& sink : restart.sinks) {
      ASSERT_TRUE(daemon.loadNullSink(sink.name, *sink.properties));
    }
    ASSERT_TRUE(daemon.setDefaultSink(restart.newDefault));
    ASSERT_TRUE(agent.waitForLog("Reconnected to the sound server", 20s, mark));
    ASSERT_TRUE(agent.waitForLine(
        [&](std::string_view raw) { return isStatusOf(raw, restart.newDefault); }, 20s, mark));
    std::set<std::string> after;
    for (const auto& sink : restart.sinks) {
      after.insert(sink.name);
    }
    const auto devices = testing::askDevicesUntil(
        agent, [&](const auto& list) { return listedAsExpected(list, after, restart.newDefault); });
    ASSERT_TRUE(devices);
    EXPECT_TRUE(listedAsExpected(*devices, after, restart.newDefault))
        << "listed: " << ::testing::PrintToString(namesOf(*devices));
    // The headset keeps its approval; the dock, unknown to the registry, has none.
    for (const auto& device : *devices) {
      EXPECT_EQ(device.isAuthorized, device.unmanagedId == kUsbSink) << device.unmanagedId;
    }

    // The last report names the new default.
    const auto lines = agent.lines();
    const auto last = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& raw) {
      const auto line = testing::parseAgentLine(raw);
      return line && line->kind == "device-status";
    });
    ASSERT_NE(last, lines.rend());
    EXPECT_TRUE(isStatusOf(*last, restart.newDefault)) << *last;
    EXPECT_TRUE(agent.isRunning()) << agent.standardError();
  }
}

}  // namespace
}  // namespace proctor
