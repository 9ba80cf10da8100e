// The identity provider and the policy service failing as servers fail (refusing connections,
// accepting and never answering, answering with bytes that are no TLS or with a body that is no
// JSON, showing a certificate the agent does not trust, sending a body over the 16 MiB bound),
// before the agent's first download and after it. Throughout, the agent answers the host, keeps
// the rules it has and lists its devices, as far as each fault allows.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fault_proxy.h"
#include "support/agent/agent_fixture.h"
#include "support/policy/local_policy_service.h"
#include "support/pulse/test_devices.h"
#include "support/sleeping_child.h"
#include "support/test_time.h"

namespace proctor {
namespace {

using testing::AgentProcess;
using testing::answersQueries;
using testing::FaultProxy;
using testing::findDevice;
using testing::kSpeakers;
using testing::kUsbHeadset;
using testing::kUsbSink;
using testing::LocalPolicyService;
using testing::SleepingChild;
using testing::waitForReport;
using namespace std::chrono_literals;

// The process monitor's period, with room for a loaded machine.
constexpr auto kTick = 25s;
// How long a fault that ends an exchange at once may take to show in the agent's log.
constexpr auto kFailureShows = 20s;

constexpr auto kRulesPath = "/v1/unallowed-processes";
constexpr auto kDevicesPath = "/v1/devices";

constexpr auto kSecondUsbSink = "alsa_output.usb-Acme_Headset-01.analog-stereo";

constexpr auto kGarbageBody = "<html><body><h1>502 Bad Gateway</h1></body></html>";
// Over the agent's 16 MiB bound on a reply body. Sent in chunks without a length, so that the
// agent cannot refuse it up front and has to stop reading at the bound.
constexpr std::size_t kOversizedBody = std::size_t{24} << 20;
// The agent stops reading a reply at 16 MiB and frees what it read, so a failed exchange may
// move its resident memory by allocator noise only. 4 MiB is well above that noise and far
// below the 16 MiB a kept body would add.
constexpr long kMemoryToleranceKilobytes = 4L * 1024;

enum class Endpoint { identityProvider, policyService };
enum class Fault {
  refused,
  silent,
  garbageBytes,
  garbageBody,
  untrustedCertificate,
  oversizedBody
};

struct FaultCase {
  Endpoint endpoint;
  Fault fault;
};

// Each fault with the name its cases carry.
constexpr std::pair<Fault, const char*> kFaults[] = {
    {Fault::refused, "RefusesConnections"},
    {Fault::silent, "NeverAnswers"},
    {Fault::garbageBytes, "AnswersWithGarbageBytes"},
    {Fault::garbageBody, "AnswersWithGarbageBody"},
    {Fault::untrustedCertificate, "ShowsUntrustedCertificate"},
    {Fault::oversizedBody, "SendsOversizedBody"},
};

// Every fault at each endpoint.
std::vector<FaultCase> faultCases() {
  std::vector<FaultCase> cases;
  for (const Endpoint endpoint : {Endpoint::identityProvider, Endpoint::policyService}) {
    for (const auto& kind : kFaults) {
      cases.push_back({endpoint, kind.first});
    }
  }
  return cases;
}

std::string caseName(const ::testing::TestParamInfo<FaultCase>& info) {
  std::string name =
      info.param.endpoint == Endpoint::identityProvider ? "IdentityProvider" : "PolicyService";
  for (const auto& [fault, faultName] : kFaults) {
    if (fault == info.param.fault) {
      name += faultName;
    }
  }
  return name;
}

// NOLINTNEXTLINE(readability-identifier-naming): the name GoogleTest looks for.
void PrintTo(const FaultCase& faultCase, std::ostream* out) {
  *out << caseName(::testing::TestParamInfo<FaultCase>(faultCase, 0));
}

class PolicyServiceFaultTest : public testing::AgentFixture,
                               public ::testing::WithParamInterface<FaultCase> {
 protected:
  Endpoint endpoint() const { return GetParam().endpoint; }
  Fault fault() const { return GetParam().fault; }
  FaultProxy& faultyProxy() {
    return endpoint() == Endpoint::identityProvider ? m_identityProvider : m_policyService;
  }

  // The agent reaches each endpoint through its own proxy, both in front of one service.
  std::unique_ptr<AgentProcess> startAgent() {
    return AgentFixture::startAgent(
        {"PROCTOR_IDENTITY_PROVIDER_URL=" + m_identityProvider.baseUrl(),
         "PROCTOR_POLICY_SERVICE_URL=" + m_policyService.baseUrl()});
  }

  // The endpoint's paths that the agent asks while starting, or afterwards for a new device.
  std::vector<std::string> paths(bool atStart) const {
    if (endpoint() == Endpoint::identityProvider) {
      return {m_service.tokenPath()};
    }
    if (atStart) {
      return {kRulesPath, kDevicesPath};
    }
    return {kDevicesPath};
  }

  // Makes the endpoint misbehave; a faulty body is served `times` to each of `faultyPaths`.
  void startFault(const std::vector<std::string>& faultyPaths, int times) {
    switch (fault()) {
      case Fault::refused:
        faultyProxy().setMode(FaultProxy::Mode::refuse);
        break;
      case Fault::silent:
        faultyProxy().setMode(FaultProxy::Mode::silent);
        break;
      case Fault::garbageBytes:
        faultyProxy().setMode(FaultProxy::Mode::garbage);
        break;
      case Fault::untrustedCertificate:
        // A server of the same kind whose CA the agent was never given.
        m_stranger = std::make_unique<LocalPolicyService>();
        faultyProxy().setMode(FaultProxy::Mode::relay, m_stranger->port());
        break;
      case Fault::garbageBody:
      case Fault::oversizedBody:
        for (const auto& path : faultyPaths) {
          for (int i = 0; i < times; ++i) {
            m_service.queueReply(
                path,
                fault() == Fault::garbageBody
                    ? testing::ScriptedReply{.body = kGarbageBody}
                    : testing::ScriptedReply{.generatedBodySize = kOversizedBody, .chunked = true});
          }
        }
        break;
    }
  }

  void endFault() { faultyProxy().setMode(FaultProxy::Mode::relay, m_service.port()); }

  // The start of the log line showing that the agent met the fault; none for a silent server.
  std::string failureLog() const {
    const bool identity = endpoint() == Endpoint::identityProvider;
    switch (fault()) {
      case Fault::silent:
        return {};
      case Fault::garbageBody:
        return identity ? "Error decoding the access token (status 200): " : "Error decoding the ";
      case Fault::oversizedBody:
        return identity ? "Error fetching the access token reply larger than 16 MiB"
                        : "Error fetching service: reply larger than 16 MiB";
      default:
        return identity ? "Error fetching the access token " : "Error fetching service: ";
    }
  }

  // The speakers are listed, and the headset too, unauthorized, unless its check still waits on
  // a silent server and has not handed the device back yet.
  void expectSpeakersAndUnauthorizedHeadset(AgentProcess& agent) {
    const auto devices =
        fault() == Fault::silent
            ? testing::askDevices(agent)
            : testing::askDevicesUntil(agent, [](const auto& list) { return list.size() == 2; });
    ASSERT_TRUE(devices);
    EXPECT_TRUE(findDevice(*devices, kSpeakers));
    const auto headset = findDevice(*devices, kUsbSink);
    EXPECT_EQ(headset.has_value(), fault() != Fault::silent);
    if (headset) {
      EXPECT_FALSE(headset->isAuthorized);
    }
  }

  // Waits until the agent has met the fault: its failure logged, or a silent server holding
  // a connection accepted after `acceptedBefore`.
  ::testing::AssertionResult metFault(AgentProcess& agent, std::size_t from, int acceptedBefore) {
    if (fault() == Fault::silent) {
      if (testing::waitUntil([&] { return faultyProxy().connectionsAccepted() > acceptedBefore; },
                             kFailureShows)) {
        return ::testing::AssertionSuccess();
      }
      return ::testing::AssertionFailure() << "the agent never reached the silent server";
    }
    if (agent.waitForLog(failureLog(), kFailureShows, from, /*prefix=*/true)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "never logged \"" << failureLog() << "...\"";
  }

  std::unique_ptr<LocalPolicyService> m_stranger;
  FaultProxy m_identityProvider{m_service.port()};
  FaultProxy m_policyService{m_service.port()};
};

INSTANTIATE_TEST_SUITE_P(Faults,
                         PolicyServiceFaultTest,
                         ::testing::ValuesIn(faultCases()),
                         caseName);

// No rules ever arrive and the headset's check fails: the agent runs on with an empty rules
// list, answers every query and lists both devices, the headset unauthorized.
TEST_P(PolicyServiceFaultTest, AgentStartedDuringTheFaultServesTheHost) {
  ASSERT_TRUE(speakersAsDefault());
  ASSERT_TRUE(m_daemon.loadNullSink(kUsbSink, kUsbHeadset));
  SleepingChild child(m_rule);
  // Starting, the agent asks for two tokens: one for the rules, one for the headset's check.
  startFault(paths(/*atStart=*/true), endpoint() == Endpoint::identityProvider ? 2 : 1);
  auto agent = startAgent();

  ASSERT_TRUE(metFault(*agent, 0, 0));
  EXPECT_TRUE(answersQueries(*agent));
  ASSERT_NO_FATAL_FAILURE(expectSpeakersAndUnauthorizedHeadset(*agent));

  const std::size_t mark = agent->lines().size();
  agent->send(testing::hostCommand("connected"));
  const auto list = waitForReport(*agent, "forbidden-program", mark);
  ASSERT_TRUE(list);
  EXPECT_TRUE(testing::reportedProcesses(agent->lines()[*list]).empty());
  EXPECT_TRUE(waitForReport(*agent, "device-status", mark));
  EXPECT_TRUE(agent->isRunning()) << agent->standardError();
}

// The rules came with the first download; then the endpoint fails while a headset is plugged
// in. The next update still matches the running child and reports it, the headset is listed
// unauthorized, the agent's memory keeps its size, and once the endpoint is back the next
// device is approved.
TEST_P(PolicyServiceFaultTest, FaultAfterTheFirstDownloadLosesNothing) {
  ASSERT_TRUE(speakersAsDefault());
  const std::string application = m_rule + " Trainer";
  SleepingChild child(application);
  auto agent = startAgent();
  // The rules arrive after the first update, so the child is first matched at the first tick,
  // 10 s after the start: by then the fault is on.
  ASSERT_TRUE(agent->waitForLog("Value=[{\"id\":1,", 10s, 0, /*prefix=*/true));
  std::size_t mark = agent->lines().size();
  agent->send(testing::hostCommand("connected"));
  const auto emptyList = waitForReport(*agent, "forbidden-program", mark);
  ASSERT_TRUE(emptyList);
  ASSERT_TRUE(testing::reportedProcesses(agent->lines()[*emptyList]).empty());

  const long memoryBefore = agent->residentKilobytes();
  mark = agent->lines().size();
  startFault(paths(/*atStart=*/false), 1);
  const int acceptedBefore = faultyProxy().connectionsAccepted();
  ASSERT_TRUE(m_daemon.loadNullSink(kUsbSink, kUsbHeadset));
  ASSERT_TRUE(metFault(*agent, mark, acceptedBefore));
  EXPECT_TRUE(answersQueries(*agent));
  ASSERT_NO_FATAL_FAILURE(expectSpeakersAndUnauthorizedHeadset(*agent));

  const auto list = waitForReport(*agent, "forbidden-program", mark, kTick);
  ASSERT_TRUE(list) << "the rules of the first download were not applied during the fault";
  const auto processes = testing::reportedProcesses(agent->lines()[*list]);
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_EQ(processes.front().name, application);
  EXPECT_EQ(processes.front().id, std::to_string(child.pid()));

  const long memoryAfter = agent->residentKilobytes();
  if (testing::kResidentMemoryIsMeaningful) {
    EXPECT_LE(memoryAfter - memoryBefore, kMemoryToleranceKilobytes)
        << "resident memory went from " << memoryBefore << " kB to " << memoryAfter << " kB";
  }
  RecordProperty("residentKilobytesBefore", std::to_string(memoryBefore));
  RecordProperty("residentKilobytesAfter", std::to_string(memoryAfter));
  // How high it went meanwhile: an oversized body is read up to the bound before it is dropped.
  RecordProperty("peakResidentKilobytes", std::to_string(agent->peakResidentKilobytes()));

  // Back to normal: a second headset of the approved model is checked and authorized. (Ending
  // the fault also ends a connection a silent server held, so the first check ends too.)
  endFault();
  ASSERT_TRUE(m_daemon.loadNullSink(kSecondUsbSink, kUsbHeadset));
  const auto devices = testing::askDevicesUntil(
      *agent, [](const auto& list) { return findDevice(list, kSecondUsbSink).has_value(); });
  ASSERT_TRUE(devices);
  const auto second = findDevice(*devices, kSecondUsbSink);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->isAuthorized);
  EXPECT_TRUE(agent->isRunning()) << agent->standardError();
}

}  // namespace
}  // namespace proctor
