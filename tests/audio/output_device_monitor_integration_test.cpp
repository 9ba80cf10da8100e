// The device monitor end to end: a private PulseAudio daemon whose null sinks and pipe sources
// stand in for devices, and the local HTTPS policy service as the registry.
#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <set>

#include "audio/output_device_monitor.h"
#include "platform/linux/http/curl_http_client.h"
#include "platform/linux/pulse/pulse_audio_devices.h"
#include "policy/policy_service_client.h"
#include "support/captured_output.h"
#include "support/policy/local_policy_service.h"
#include "support/policy/waitable_main_queue.h"
#include "support/pulse/pulse_daemon.h"
#include "support/pulse/test_devices.h"

namespace proctor {
namespace {

using namespace std::chrono_literals;
using testing::CapturedOutput;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kUsbHeadset;
using testing::kUsbMicrophone;
using testing::kUsbSink;
using testing::kUsbSource;
using testing::LocalPolicyService;
using testing::PulseDaemon;
using testing::RecordedRequest;
using testing::WaitableMainQueue;

// Every runUntil in these tests gets this limit, so a state that never arrives ends in a failed
// assertion.
constexpr auto kWait = 30s;

// The sink name doubles as the device's uid: the helpers below look devices up by this string.
const std::string kSpeakers = "alsa_output.pci-0000_00_1f.3.analog-stereo";
const PulseDaemon::Properties kSpeakersProperties = {
    {"device.class", "sound"},
    {"device.bus", "pci"},
    {"device.form_factor", "internal"},
    {"device.description", "Built-in Audio Analog Stereo"}};

const std::string kAirPods = "bluez_output.F0_B3_EC_11_22_33.1";
// The two ids are spelled differently here, one with a "bluetooth:" prefix and one with "0x". The
// first test expects both reduced to bare hex, 004c and 200e.
const PulseDaemon::Properties kAirPodsProperties = {{"device.class", "sound"},
                                                    {"device.bus", "bluetooth"},
                                                    {"device.vendor.id", "bluetooth:004c"},
                                                    {"device.product.id", "0x200e"},
                                                    {"device.vendor.name", "Apple"},
                                                    {"device.description", "AirPods Pro"}};

// The registry knows the headset and approves it; every other device is unknown.
constexpr std::string_view kRegistry =
    R"([{"id":5,"brand":"Acme","model":"Headset:0D8C:0014","vendorId":"0D8C","deviceId":"0014",)"
    R"("deviceType":"USB","approved":true}])";

// The daemon, policy service and clients exist from construction, but the audio layer and monitor
// are made only in start(). A test can therefore load sinks first and decide what the monitor
// finds at its start.
class OutputDeviceMonitorIntegrationTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test goes on without a running
  // daemon.
  void SetUp() override {
    ASSERT_TRUE(m_daemon.running());
    m_daemon.exportEnvironment();
  }

  // Builds the layer and the monitor over the daemon as it is now, and starts the monitor.
  void start() {
    PulseAudioDevices::Options options;
    options.server = m_daemon.serverAddress();
    // Short delays keep the reconnection after the daemon's restart quick beside the 30 s limit of
    // a wait.
    options.firstRetryDelay = 100ms;
    options.maxRetryDelay = 400ms;
    m_library = std::make_unique<PulseAudioDevices>(m_queue, options);
    // The monitor is handed a reference to the layer, so the layer has to be built first and
    // outlive it.
    m_monitor = std::make_unique<OutputDeviceMonitor>(*m_library, m_queue);
    m_monitor->start(&m_rules);
  }

  std::vector<std::string> listedUids() const {
    std::vector<std::string> uids;
    for (const auto& device : m_monitor->allAudioDevices().get()) {
      uids.push_back(device->uid());
    }
    return uids;
  }
  // For comparisons where the order is not under test. A set also hides duplicates, so a test that
  // cares about them must check the size of listedUids() too.
  std::set<std::string> listedUidSet() const {
    const auto uids = listedUids();
    return {uids.begin(), uids.end()};
  }
  // Returns null while the device is not listed, which lets wait conditions poll it. Wait for the
  // listing before dereferencing the result.
  std::shared_ptr<Device> listed(const std::string& uid) const {
    for (const auto& device : m_monitor->allAudioDevices().get()) {
      if (device->uid() == uid) {
        return device;
      }
    }
    return nullptr;
  }
  std::string defaultUid() const { return m_monitor->defaultAudioDevice().get()->uid(); }
  std::vector<std::string> activeUids() const {
    std::vector<std::string> uids;
    for (const auto& device : m_monitor->allAudioDevices().get()) {
      if (device->active().get()) {
        uids.push_back(device->uid());
      }
    }
    return uids;
  }
  // The default the monitor shows is the server's, and it alone is active.
  bool followsTheServersDefault(const std::string& uid) const {
    // The default is compared by pointer, so an equal copy of the listed device would not do.
    // Comparing the whole active list with one uid rejects a second active device as well as none.
    const auto device = listed(uid);
    return device != nullptr && m_monitor->defaultAudioDevice().get() == device &&
           activeUids() == std::vector<std::string>{uid} &&
           m_library->defaultOutputDevice() == AudioDeviceRef{device->id()};
  }
  std::vector<RecordedRequest> registryRequests(std::string_view method) const {
    std::vector<RecordedRequest> found;
    for (auto& request : m_service.requests()) {
      // The path leaves out the query string, which stays in target, so
      // "/v1/devices?deviceIds=0D8C0014" is matched here too.
      if (request.path == "/v1/devices" && request.method == method) {
        found.push_back(std::move(request));
      }
    }
    return found;
  }
  // Counts whole messages equal to the text; a message that merely contains it does not count.
  std::size_t logCount(std::string_view text) const {
    const auto texts = m_output.logTexts();
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
  }

  // Members are built in this order and destroyed in reverse. The HTTP client needs the service's
  // CA file, and the policy client needs the service's settings, the HTTP client and the queue, so
  // each must stay below what it uses.
  CapturedOutput m_output;
  PulseDaemon m_daemon;
  LocalPolicyService m_service{{.devicesJson = std::string(kRegistry)}};
  CurlHttpClient m_http{m_service.caFile()};
  WaitableMainQueue m_queue;
  PolicyServiceClient m_rules{m_service.settings(), m_http, m_queue};
  std::unique_ptr<PulseAudioDevices> m_library;
  // Declared last so that it is destroyed first, while the layer, queue and policy client it was
  // given still exist.
  std::unique_ptr<OutputDeviceMonitor> m_monitor;
};

// One long scenario over a single monitor. Request and log counts add up from step to step: the
// registry has seen one GET after the headset and three at the end, so inserting or reordering a
// step shifts the later numbers.
TEST_F(OutputDeviceMonitorIntegrationTest, ListDefaultAndActiveFlagsFollowTheDevices) {
  ASSERT_TRUE(m_daemon.loadNullSink(kSpeakers, kSpeakersProperties));
  const auto headsetModule = m_daemon.loadNullSink(kUsbSink, kUsbHeadset);
  ASSERT_TRUE(headsetModule);
  ASSERT_TRUE(m_daemon.setDefaultSink(kSpeakers));

  start();
  // The speakers have no ids: listed and default before start returns. The headset waits
  // for the registry.
  EXPECT_THAT(listedUids(), ElementsAre(kSpeakers));
  EXPECT_EQ(defaultUid(), kSpeakers);
  EXPECT_TRUE(listed(kSpeakers)->active().get());
  EXPECT_EQ(listed(kSpeakers)->deviceWebName(), "Built-in Audio Analog Stereo (Built-In)");

  ASSERT_TRUE(m_queue.runUntil([&] { return listed(kUsbSink) != nullptr; }, kWait));
  const auto headset = listed(kUsbSink);
  EXPECT_TRUE(headset->allowed().get());
  EXPECT_FALSE(headset->active().get());
  EXPECT_EQ(headset->vendorId(), "0D8C");
  EXPECT_EQ(headset->deviceId(), "0014");
  EXPECT_EQ(headset->deviceWebName(), "Acme USB Headset (0d8c:0014)");
  const auto queries = registryRequests("GET");
  ASSERT_EQ(queries.size(), 1u);
  // The query joins vendor and device id without a separator: 0D8C and 0014 give 0D8C0014.
  EXPECT_EQ(queries[0].target, "/v1/devices?deviceIds=0D8C0014");
  EXPECT_TRUE(registryRequests("POST").empty());

  // set-default-sink moves the default and the active flag.
  ASSERT_TRUE(m_daemon.setDefaultSink(kUsbSink));
  ASSERT_TRUE(m_queue.runUntil([&] { return followsTheServersDefault(kUsbSink); }, kWait));
  EXPECT_FALSE(listed(kSpeakers)->active().get());

  // An unknown Bluetooth device: queried, registered, listed not allowed.
  ASSERT_TRUE(m_daemon.loadNullSink(kAirPods, kAirPodsProperties));
  // Being listed is not enough to go on: waiting for the log line as well keeps the POST checks
  // below from running too early.
  ASSERT_TRUE(m_queue.runUntil(
      [&] { return listed(kAirPods) != nullptr && logCount("Device added") == 1; }, kWait));
  const auto airPods = listed(kAirPods);
  EXPECT_FALSE(airPods->allowed().get());
  EXPECT_EQ(airPods->vendorId(), "004c");
  EXPECT_EQ(airPods->deviceId(), "200e");
  ASSERT_EQ(registryRequests("POST").size(), 1u);
  const std::string body = registryRequests("POST")[0].body;
  EXPECT_THAT(body, HasSubstr(R"("deviceType":"Bluetooth")"));
  // The text contains a parenthesis followed by a quote, which would end a plain raw string, hence
  // the json delimiter.
  EXPECT_THAT(body, HasSubstr(R"json("deviceWebName":"AirPods Pro(bluetooth)")json"));
  EXPECT_THAT(body, HasSubstr(R"("machineIdentification":"MacOSX")"));
  EXPECT_THAT(body, HasSubstr(R"("vendorId":"004c")"));
  EXPECT_THAT(body, HasSubstr(R"("deviceId":"200e")"));
  // The model is built from the device id followed by the vendor id.
  EXPECT_THAT(body, HasSubstr(R"("model":"200e 004c")"));
  EXPECT_THAT(body, HasSubstr(R"("brand":"Apple")"));

  // Whatever the server made of the new sink, the monitor agrees with it.
  ASSERT_TRUE(m_daemon.setDefaultSink(kUsbSink));
  ASSERT_TRUE(m_queue.runUntil([&] { return followsTheServersDefault(kUsbSink); }, kWait));

  // An input-only device is listed and registered like an output.
  const auto microphoneModule = m_daemon.loadPipeSource(kUsbSource, kUsbMicrophone);
  ASSERT_TRUE(microphoneModule);
  // The count is 2 because the AirPods' registration already logged this line once.
  ASSERT_TRUE(m_queue.runUntil(
      [&] { return listed(kUsbSource) != nullptr && logCount("Device added") == 2; }, kWait));
  EXPECT_FALSE(listed(kUsbSource)->allowed().get());
  EXPECT_FALSE(listed(kUsbSource)->active().get());
  EXPECT_THAT(registryRequests("POST")[1].body,
              HasSubstr(R"json("deviceWebName":"Acme USB Microphone(0D8C:0015)")json"));

  // Unplugging the active headset: it leaves the list, and the default follows the server's
  // fallback.
  ASSERT_TRUE(m_daemon.unloadModule(*headsetModule));
  // Which sink the server falls back to is its own choice, so the expected uid is read from the
  // layer on each poll. The layer may have no default for a moment, so that is tested before it is
  // dereferenced.
  ASSERT_TRUE(m_queue.runUntil(
      [&] {
        return listed(kUsbSink) == nullptr && m_library->defaultOutputDevice() &&
               followsTheServersDefault(
                   m_library->read(*m_library->defaultOutputDevice()).uid.value_or(""));
      },
      kWait));
  // The headset was the active device when it went, so this line is logged once, yet the device
  // still leaves the list.
  EXPECT_EQ(logCount("Cannot delete device, it is still an active device"), 1u);
  EXPECT_EQ(listedUidSet(), (std::set<std::string>{kSpeakers, kAirPods, kUsbSource}));

  ASSERT_TRUE(m_daemon.unloadModule(*microphoneModule));
  ASSERT_TRUE(m_queue.runUntil([&] { return listed(kUsbSource) == nullptr; }, kWait));
  EXPECT_EQ(listedUidSet(), (std::set<std::string>{kSpeakers, kAirPods}));
  // The speakers are the one device loaded without ids. The other three, headset, AirPods and
  // microphone, account for the three GET requests.
  EXPECT_EQ(logCount("Device without VID or DID"), 1u);
  EXPECT_EQ(registryRequests("GET").size(), 3u);
}

TEST_F(OutputDeviceMonitorIntegrationTest, ListIsRightAfterTheDaemonIsKilledAndRestarted) {
  ASSERT_TRUE(m_daemon.loadNullSink(kSpeakers, kSpeakersProperties));
  ASSERT_TRUE(m_daemon.loadNullSink(kAirPods, kAirPodsProperties));
  ASSERT_TRUE(m_daemon.loadNullSink(kUsbSink, kUsbHeadset));
  ASSERT_TRUE(m_daemon.setDefaultSink(kSpeakers));
  start();
  // Only the AirPods are registered, hence a single "Device added"; the registry already knows the
  // headset.
  ASSERT_TRUE(m_queue.runUntil(
      [&] {
        return listedUidSet() == std::set<std::string>{kSpeakers, kAirPods, kUsbSink} &&
               logCount("Device added") == 1;
      },
      kWait));
  // Kept to show that the layer gives the same uid the same id again after the restart.
  const std::uint32_t airPodsId = listed(kAirPods)->id();

  // The daemon comes back changed: the headset is not loaded again and the default moves from the
  // speakers to the AirPods. A monitor that merely kept its old state would fail the wait below.
  m_daemon.kill();
  ASSERT_TRUE(m_daemon.start());
  ASSERT_TRUE(m_daemon.loadNullSink(kSpeakers, kSpeakersProperties));
  ASSERT_TRUE(m_daemon.loadNullSink(kAirPods, kAirPodsProperties));
  ASSERT_TRUE(m_daemon.setDefaultSink(kAirPods));

  ASSERT_TRUE(m_queue.runUntil(
      [&] {
        // The set alone would pass if a device were listed twice, once from before the restart and
        // once from after, so the length is checked too.
        return listedUidSet() == std::set<std::string>{kSpeakers, kAirPods} &&
               listedUids().size() == 2 && followsTheServersDefault(kAirPods);
      },
      kWait));
  EXPECT_EQ(listed(kAirPods)->id(), airPodsId);
  EXPECT_NE(listed(kSpeakers)->id(), airPodsId);
  // Registered once: a second check, if the server's restart made one, finds it known.
  EXPECT_EQ(registryRequests("POST").size(), 1u);
  EXPECT_EQ(logCount("Reconnected to the sound server"), 1u);
  const auto warnings = m_output.logs();
  // One warning for the whole test, however often the layer retried while the daemon was down.
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const auto& line) { return line.level == "warn"; }),
            1);
}

}  // namespace
}  // namespace proctor
