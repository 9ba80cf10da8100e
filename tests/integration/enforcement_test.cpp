// Enforcement that must not switch off in silence: a policy service that comes up after the
// agent, device queries that never end, a registry that was down when a device was checked, a
// /proc the agent cannot read, and rules that match the agent or its host.
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>

#include "fault_proxy.h"
#include "support/agent/agent_fixture.h"
#include "support/policy/local_policy_service.h"
#include "support/pulse/test_devices.h"
#include "support/sleeping_child.h"
#include "support/test_time.h"

namespace proctor {
namespace {

using testing::AgentProcess;
using testing::FaultProxy;
using testing::kUsbHeadset;
using testing::kUsbSink;
using testing::LocalPolicyService;
using testing::SleepingChild;
using namespace std::chrono_literals;

// The longest first retry (5 s and 20 %) plus the process monitor's period, with room for a
// loaded machine.
constexpr auto kRetryAndTick = 30s;

bool isForbiddenProgramReport(std::string_view raw) {
  const auto line = testing::parseAgentLine(raw);
  return line && line->kind == "forbidden-program";
}

bool reportsHeadset(std::string_view raw, bool authorized) {
  const auto line = testing::parseAgentLine(raw);
  if (!line || line->kind != "device-status") {
    return false;
  }
  const auto device = testing::reportedDeviceStatus(raw);
  return device.unmanagedId == kUsbSink && device.isAuthorized == authorized;
}

class EnforcementTest : public testing::AgentFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(speakersAsDefault()); }

  // The agent reaches the identity provider and the policy service through their proxies.
  std::unique_ptr<AgentProcess> startAgent() {
    return AgentFixture::startAgent(
        {"PROCTOR_IDENTITY_PROVIDER_URL=" + m_identityProvider.baseUrl(),
         "PROCTOR_POLICY_SERVICE_URL=" + m_policyService.baseUrl()});
  }

  FaultProxy m_identityProvider{m_service.port()};
  FaultProxy m_policyService{m_service.port()};
};

// The services come up 2 s after the agent, which found no one to ask for its token: the
// download is retried, the forbidden child is reported, and the approved headset, checked
// while the registry was down, is authorized once the service answers.
TEST_F(EnforcementTest, ServicesThatComeUpLateStillGetEverythingEnforced) {
  ASSERT_TRUE(m_daemon.loadNullSink(kUsbSink, kUsbHeadset));
  ASSERT_TRUE(m_daemon.setDefaultSink(kUsbSink));
  SleepingChild child(m_rule);
  m_identityProvider.setMode(FaultProxy::Mode::refuse);
  m_policyService.setMode(FaultProxy::Mode::refuse);
  auto agent = startAgent();
  agent->send(testing::hostCommand("connected"));
  ASSERT_TRUE(agent->waitForLog("Rules download failed; keeping the current rules"));
  ASSERT_TRUE(agent->waitForLine([](std::string_view raw) { return reportsHeadset(raw, false); }));

  std::this_thread::sleep_for(2s);
  m_identityProvider.setMode(FaultProxy::Mode::relay);
  m_policyService.setMode(FaultProxy::Mode::relay);
  const auto list = agent->waitForLine(
      [&](std::string_view raw) {
        return isForbiddenProgramReport(raw) && !testing::reportedProcesses(raw).empty();
      },
      kRetryAndTick);
  ASSERT_TRUE(list) << "the rules never arrived";
  const auto processes = testing::reportedProcesses(agent->lines()[*list]);
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_EQ(processes.front().id, std::to_string(child.pid()));
  EXPECT_TRUE(agent->waitForLine([](std::string_view raw) { return reportsHeadset(raw, true); },
                                 kRetryAndTick))
      << "the headset stayed unauthorized";
}

// Only the identity provider is down: the token failure alone tells the host's log that the
// rules did not come, and the download is tried again.
TEST_F(EnforcementTest, ATokenFailureIsLoggedAndRetried) {
  m_identityProvider.setMode(FaultProxy::Mode::refuse);
  auto agent = startAgent();
  const auto warned = agent->waitForLog("Rules download failed; keeping the current rules");
  ASSERT_TRUE(warned);
  m_identityProvider.setMode(FaultProxy::Mode::relay);
  EXPECT_TRUE(agent->waitForLog("Value=[{\"id\":1,", kRetryAndTick, *warned, /*prefix=*/true));
}

// A registry that never answers, and a headset plugged in and out 40 times while its query
// waits: every query ends with its device, so the agent's descriptors stay flat.
TEST_F(EnforcementTest, PlugCyclesLeaveNoDescriptorBehind) {
  constexpr int kCycles = 40;
  // libcurl keeps a few idle connections for reuse.
  constexpr int kConnectionCache = 4;
  auto agent = startAgent();
  ASSERT_TRUE(agent->waitForLog("Value=[{\"id\":1,", 20s, 0, /*prefix=*/true));
  m_policyService.setMode(FaultProxy::Mode::silent);
  const int before = agent->openFileDescriptors();

  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    const int accepted = m_policyService.connectionsAccepted();
    const auto module = m_daemon.loadNullSink(kUsbSink, kUsbHeadset);
    ASSERT_TRUE(module);
    const auto deadline = testing::deadlineAfter(10s);
    while (m_policyService.connectionsAccepted() == accepted) {
      ASSERT_TRUE(agent->isRunning()) << agent->standardError();
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "the query never reached the registry";
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(m_daemon.unloadModule(*module));
  }

  const auto deadline = testing::deadlineAfter(10s);
  while (agent->openFileDescriptors() > before + kConnectionCache &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(agent->openFileDescriptors(), before + kConnectionCache)
      << "before the cycles: " << before;
  RecordProperty("descriptorsBefore", std::to_string(before));
  RecordProperty("descriptorsAfter", std::to_string(agent->openFileDescriptors()));
  EXPECT_TRUE(agent->isRunning()) << agent->standardError();
}

// Waits for the first report that lists `child`; its line index.
std::optional<std::size_t> waitForReportOf(AgentProcess& agent, const SleepingChild& child) {
  return agent.waitForLine(
      [&](std::string_view raw) {
        if (!isForbiddenProgramReport(raw)) {
          return false;
        }
        for (const auto& process : testing::reportedProcesses(raw)) {
          if (process.id == std::to_string(child.pid())) {
            return true;
          }
        }
        return false;
      },
      kRetryAndTick);
}

// Rules that name the agent's program and the host's: the agent reports neither, and refuses
// to end either when asked, as a host that sends back ids from a report might.
TEST_F(EnforcementTest, TheAgentSparesItselfAndItsHost) {
  const std::string agentName = std::filesystem::path(testing::agentBinaryPath()).filename();
  const std::string hostName = std::filesystem::read_symlink("/proc/self/exe").filename();
  LocalPolicyService service({.rulesJson = R"([{"id":1,"processName":")" + m_rule +
                                           R"(","softwareName":"Chess"},)"
                                           R"({"id":2,"processName":")" +
                                           agentName +
                                           R"(","softwareName":"Agent"},)"
                                           R"({"id":3,"processName":")" +
                                           hostName + R"(","softwareName":"Host"}])"});
  SleepingChild child(m_rule);
  AgentProcess::Options options;
  options.environment = testing::agentEnvironment(service, &m_daemon);
  AgentProcess agent(options);
  agent.send(testing::hostCommand("connected"));
  const auto report = waitForReportOf(agent, child);
  ASSERT_TRUE(report);
  for (const auto& process : testing::reportedProcesses(agent.lines()[*report])) {
    EXPECT_NE(process.id, std::to_string(agent.pid()));
    EXPECT_NE(process.id, std::to_string(::getpid()));
  }

  for (const pid_t spared : {agent.pid(), ::getpid()}) {
    const std::size_t mark = agent.lines().size();
    agent.send(testing::hostCommand("kill-program", std::to_string(spared)));
    EXPECT_TRUE(agent.waitForLog(
        "Not killing application " + std::to_string(spared) + ": it is this agent or its host", 10s,
        mark));
  }
  EXPECT_TRUE(testing::answersQueries(agent));
}

// Out of descriptors, the agent cannot read /proc: it says so once per update and leaves the
// last report standing, rather than reporting that nothing forbidden runs.
TEST_F(EnforcementTest, AnUnreadableProcLeavesTheLastReportStanding) {
  SleepingChild child(m_rule);
  auto agent = startAgent();
  agent->send(testing::hostCommand("connected"));
  ASSERT_TRUE(waitForReportOf(*agent, child));

  rlimit original{};
  ASSERT_EQ(::prlimit(agent->pid(), RLIMIT_NOFILE, nullptr, &original), 0);
  const std::size_t mark = agent->lines().size();
  // Descriptors 0 to 2 are open: no new one fits under 3.
  const rlimit exhausted{3, original.rlim_max};
  ASSERT_EQ(::prlimit(agent->pid(), RLIMIT_NOFILE, &exhausted, nullptr), 0);
  const auto failed = agent->waitForLog("Listing the running applications failed: ", 25s, mark,
                                        /*prefix=*/true);
  ASSERT_EQ(::prlimit(agent->pid(), RLIMIT_NOFILE, &original, nullptr), 0);
  ASSERT_TRUE(failed) << "the failed listing was not logged";
  const auto lines = agent->lines();
  for (std::size_t index = mark; index < lines.size(); ++index) {
    EXPECT_FALSE(isForbiddenProgramReport(lines[index])) << lines[index];
  }
  EXPECT_TRUE(agent->isRunning()) << agent->standardError();
}

}  // namespace
}  // namespace proctor
