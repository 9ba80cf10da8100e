// The PulseAudio layer against a private daemon: first listing, plugging, defaults and a
// server that goes away and comes back.
#include "platform/linux/pulse/pulse_audio_devices.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>

#include "platform/linux/pulse/pulse_test_support.h"
#include "support/captured_output.h"
#include "support/pulse/pulse_daemon.h"
#include "support/pulse/test_devices.h"

namespace proctor {
namespace {

using namespace std::chrono_literals;
using testing::CapturedOutput;
using testing::drainUntil;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kUsbMicrophone;
using testing::kUsbSource;
using testing::PulseDaemon;
using testing::RecordingObserver;

// The sink name given to the daemon, which the layer reports back as the device's uid. That is why
// the tests can look a device up by this constant.
const std::string kHeadset = "alsa_output.usb-Acme_Headset-00.analog-stereo";
// The layer builds modelUid from these: product name "Headset", then ids 0d8c and 0014 in upper
// case, giving "Headset:0D8C:0014". The description holds an apostrophe, a dash and an accented
// letter because it must come through quoting and encoding unchanged as the device name.
const PulseDaemon::Properties kHeadsetProperties = {
    {"device.class", "sound"},         {"device.bus", "usb"},
    {"device.vendor.id", "0d8c"},      {"device.product.id", "0014"},
    {"device.vendor.name", "Acme"},    {"device.product.name", "Headset"},
    {"device.form_factor", "headset"}, {"device.description", "Acme's USB Headset — Café"}};

const std::string kAirPods = "bluez_output.F0_B3_EC_11_22_33.1";
// The ids carry prefixes here, "bluetooth:" and "0x". The layer drops both and puts the product
// first, so 004c and 0x200e become the modelUid "200e 004c".
const PulseDaemon::Properties kAirPodsProperties = {{"device.class", "sound"},
                                                    {"device.bus", "bluetooth"},
                                                    {"device.api", "bluez5"},
                                                    {"device.vendor.id", "bluetooth:004c"},
                                                    {"device.product.id", "0x200e"},
                                                    {"device.vendor.name", "Apple"},
                                                    {"device.description", "AirPods Pro"}};

// Each test keeps its layer in a local variable, so the layer is destroyed before the daemon,
// queue and observer it works with. Keep it that way: a layer stored as the last-destroyed member
// would outlive them.
class PulseAudioDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // daemon that never came up.
    ASSERT_TRUE(m_daemon.running())
        << "pulseaudio did not start; see " << (m_daemon.directory() / "daemon.log");
    m_daemon.exportEnvironment();
  }

  // The short retry delays let several connection attempts fit into waits of a few hundred
  // milliseconds. Raising them means lengthening the fixed waits in the tests below.
  std::unique_ptr<PulseAudioDevices> makeLayer() {
    PulseAudioDevices::Options options;
    options.server = m_daemon.serverAddress();
    options.firstRetryDelay = 50ms;
    options.maxRetryDelay = 200ms;
    return std::make_unique<PulseAudioDevices>(m_queue, options);
  }

  // The listed output device whose unique id is `name`.
  static std::optional<AudioDeviceReadings> outputNamed(const AudioDevices& layer,
                                                        const std::string& name) {
    // The readings are returned by value, so a caller can go on using the objectId and name after
    // the device has been unplugged. An unlisted name gives nullopt, which makes this usable as a
    // wait condition too.
    for (const auto device : layer.allOutputDevices()) {
      auto readings = layer.read(device);
      if (readings.uid == name) {
        return readings;
      }
    }
    return std::nullopt;
  }
  // Returning a set lets the tests compare the whole list without depending on the order in which
  // the layer lists devices.
  static std::set<std::string> outputNames(const AudioDevices& layer) {
    std::set<std::string> names;
    for (const auto device : layer.allOutputDevices()) {
      names.insert(layer.read(device).uid.value_or(""));
    }
    return names;
  }

  // Declared first, so it is constructed before the other members and destroyed after them, and
  // captures what is logged during their lifetime.
  CapturedOutput m_output;
  PulseDaemon m_daemon;
  FakeMainQueue m_queue;
  RecordingObserver m_observer;
};

// The queue is never drained here, so everything checked must have been fetched by the constructor
// itself.
TEST_F(PulseAudioDevicesTest, FirstListingIsCompleteWhenConstructed) {
  ASSERT_TRUE(m_daemon.loadNullSink(kHeadset, kHeadsetProperties));
  ASSERT_TRUE(m_daemon.loadNullSink(kAirPods, kAirPodsProperties));
  ASSERT_TRUE(m_daemon.loadNullSink("plain", {}));
  ASSERT_TRUE(m_daemon.loadPipeSource(kUsbSource, kUsbMicrophone));
  // Chosen explicitly, so that the default checks do not depend on which of the three sinks the
  // server would pick.
  ASSERT_TRUE(m_daemon.setDefaultSink(kHeadset));

  auto layer = makeLayer();

  // The pipe source is loaded as well but must not appear, since it is input-only.
  EXPECT_EQ(outputNames(*layer), (std::set<std::string>{kHeadset, kAirPods, "plain"}));
  const auto headset = outputNamed(*layer, kHeadset);
  ASSERT_TRUE(headset);
  EXPECT_EQ(headset->name, "Acme's USB Headset — Café");
  EXPECT_EQ(headset->transportCode, kTransportUsb);
  EXPECT_EQ(headset->manufacturer, "Acme");
  EXPECT_EQ(headset->modelUid, "Headset:0D8C:0014");
  EXPECT_TRUE(headset->isDefaultSystemOutput);
  EXPECT_EQ(layer->defaultOutputDevice(), AudioDeviceRef{headset->objectId});
  EXPECT_EQ(layer->defaultSystemOutputDevice(), AudioDeviceRef{headset->objectId});
  EXPECT_TRUE(layer->isDefaultOutputDevice(AudioDeviceRef{headset->objectId}));

  const auto airPods = outputNamed(*layer, kAirPods);
  ASSERT_TRUE(airPods);
  EXPECT_EQ(airPods->transportCode, kTransportBluetooth);
  EXPECT_EQ(airPods->modelUid, "200e 004c");
  EXPECT_FALSE(airPods->isDefaultSystemOutput);
  EXPECT_FALSE(layer->isDefaultOutputDevice(AudioDeviceRef{airPods->objectId}));

  const auto plain = outputNamed(*layer, "plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->transportCode, kTransportVirtual);
  EXPECT_EQ(plain->name, "Null Output");
  // A sink loaded without properties has no vendor or product ids to build a model from, so the
  // field stays unset.
  EXPECT_FALSE(plain->modelUid);

  // The set merges equal ids, so a size of three proves that they all differ. The next check keeps
  // 0 from being used as a device id.
  std::set<std::uint32_t> ids = {headset->objectId, airPods->objectId, plain->objectId};
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids.count(0), 0u);
  EXPECT_THAT(m_output.logs(), IsEmpty());
}

TEST_F(PulseAudioDevicesTest, PluggingUnpluggingAndDefaultChangesArePosted) {
  ASSERT_TRUE(m_daemon.loadNullSink("plain", {}));
  auto layer = makeLayer();
  // The observer is attached after the first listing, so "plain" is never reported as added and
  // the headset is the first entry in allAdded().
  layer->setObserver(&m_observer);
  const auto plain = outputNamed(*layer, "plain");
  ASSERT_TRUE(plain);

  // A sink: one device, its monitor source is none.
  const auto headsetModule = m_daemon.loadNullSink(kHeadset, kHeadsetProperties);
  ASSERT_TRUE(headsetModule);
  ASSERT_TRUE(drainUntil(m_queue, [&] { return outputNamed(*layer, kHeadset).has_value(); }));
  const auto headset = outputNamed(*layer, kHeadset);
  ASSERT_EQ(m_observer.allAdded(), std::vector{AudioDeviceRef{headset->objectId}});
  EXPECT_THAT(m_observer.allRemoved(), IsEmpty());
  EXPECT_EQ(headset->modelUid, "Headset:0D8C:0014");

  // A pipe source: an input-only device, added but not an output.
  const auto microphoneModule = m_daemon.loadPipeSource(kUsbSource, kUsbMicrophone);
  ASSERT_TRUE(microphoneModule);
  // allAdded() accumulates over the whole test: the headset is entry 0, so the microphone is entry
  // 1 once the size reaches 2.
  ASSERT_TRUE(drainUntil(m_queue, [&] { return m_observer.allAdded().size() == 2; }));
  const AudioDeviceRef microphone = m_observer.allAdded()[1];
  const auto microphoneReadings = layer->read(microphone);
  EXPECT_EQ(microphoneReadings.uid, kUsbSource);
  EXPECT_EQ(microphoneReadings.modelUid, "Microphone:0D8C:0015");
  EXPECT_EQ(microphoneReadings.transportCode, kTransportUsb);
  EXPECT_FALSE(outputNamed(*layer, kUsbSource));
  EXPECT_NE(microphone.objectId, headset->objectId);
  EXPECT_NE(microphone.objectId, plain->objectId);

  // Switching the default posts one notification; the same default again posts none.
  m_observer.defaultOutputChanges = 0;
  // The expected count of two relies on the headset being the default by now: headset to plain is
  // one, plain to headset is two, and the repeated headset adds none.
  ASSERT_TRUE(m_daemon.setDefaultSink("plain"));
  // Waiting after each switch keeps the two changes apart. Without it the layer might see only the
  // final default and post fewer notifications.
  ASSERT_TRUE(drainUntil(
      m_queue, [&] { return layer->defaultOutputDevice() == AudioDeviceRef{plain->objectId}; }));
  ASSERT_TRUE(m_daemon.setDefaultSink(kHeadset));
  ASSERT_TRUE(drainUntil(
      m_queue, [&] { return layer->defaultOutputDevice() == AudioDeviceRef{headset->objectId}; }));
  ASSERT_TRUE(m_daemon.setDefaultSink(kHeadset));
  ASSERT_TRUE(m_daemon.pactl({"info"}));
  // There is no event to wait for when nothing should arrive, so the condition stays false and the
  // queue is drained for the full 100ms, giving a stray notification time to be counted.
  drainUntil(
      m_queue, [] { return false; }, 100ms);
  EXPECT_EQ(m_observer.defaultOutputChanges, 2);
  EXPECT_EQ(m_observer.defaultSystemOutputChanges, 0);
  EXPECT_TRUE(layer->read(AudioDeviceRef{headset->objectId}).isDefaultSystemOutput);

  // Unplugging: removed, and the server falls back to another default.
  ASSERT_TRUE(m_daemon.unloadModule(*headsetModule));
  ASSERT_TRUE(m_daemon.unloadModule(*microphoneModule));
  ASSERT_TRUE(drainUntil(m_queue, [&] { return m_observer.allRemoved().size() == 2; }));
  // ElementsAre checks order as well, so this follows the order of the two unloads above.
  EXPECT_THAT(m_observer.allRemoved(), ElementsAre(AudioDeviceRef{headset->objectId}, microphone));
  EXPECT_EQ(outputNames(*layer), std::set<std::string>{"plain"});
  // Waited for separately, because the new default may reach the layer after the removals.
  ASSERT_TRUE(drainUntil(
      m_queue, [&] { return layer->defaultOutputDevice() == AudioDeviceRef{plain->objectId}; }));
  // Reading a device that is gone is allowed and yields a placeholder name.
  EXPECT_EQ(layer->read(AudioDeviceRef{headset->objectId}).name, "<Unknown Device Name>");

  // Plugged again, the same name keeps its id.
  ASSERT_TRUE(m_daemon.loadNullSink(kHeadset, kHeadsetProperties));
  ASSERT_TRUE(drainUntil(m_queue, [&] { return outputNamed(*layer, kHeadset).has_value(); }));
  EXPECT_EQ(outputNamed(*layer, kHeadset)->objectId, headset->objectId);
  EXPECT_THAT(m_output.logs(), IsEmpty());
}

TEST_F(PulseAudioDevicesTest, StartsEmptyWithoutAServerAndFollowsItOnceItRuns) {
  // SetUp has already started the daemon, so it is stopped before the layer is constructed and the
  // first connection attempt is refused.
  m_daemon.stop();
  auto layer = makeLayer();
  layer->setObserver(&m_observer);
  EXPECT_THAT(layer->allOutputDevices(), IsEmpty());
  EXPECT_FALSE(layer->defaultOutputDevice());
  // The layer logs through the main queue.
  EXPECT_THAT(m_output.logs(), IsEmpty());
  m_queue.runPending();
  EXPECT_THAT(m_output.logs(),
              ElementsAre(testing::LogLine{"Cannot connect to the sound server: Connection refused",
                                           "warn"}));

  // Retries fail quietly until the server is there.
  std::this_thread::sleep_for(300ms);
  // The sleep exceeds the 200ms maximum delay, so a warning from a repeated attempt would be
  // queued by now and raise the count above one.
  m_queue.runPending();
  EXPECT_EQ(m_output.logs().size(), 1u);

  ASSERT_TRUE(m_daemon.start());
  ASSERT_TRUE(m_daemon.loadNullSink(kHeadset, kHeadsetProperties));
  ASSERT_TRUE(drainUntil(m_queue, [&] { return outputNamed(*layer, kHeadset).has_value(); }));
  // Whether the headset is found in the listing after connecting or through a later event, it must
  // be reported once.
  EXPECT_EQ(m_observer.allAdded().size(), 1u);
  EXPECT_THAT(m_output.logs(),
              ElementsAre(testing::LogLine{"Cannot connect to the sound server: Connection refused",
                                           "warn"},
                          testing::LogLine{"Reconnected to the sound server", "info"}));
}

TEST_F(PulseAudioDevicesTest, ServerRestartIsSurvivedAndTheDifferencesPosted) {
  ASSERT_TRUE(m_daemon.loadNullSink(kHeadset, kHeadsetProperties));
  ASSERT_TRUE(m_daemon.loadNullSink(kAirPods, kAirPodsProperties));
  ASSERT_TRUE(m_daemon.setDefaultSink(kAirPods));
  auto layer = makeLayer();
  layer->setObserver(&m_observer);
  const auto headset = outputNamed(*layer, kHeadset);
  const auto airPods = outputNamed(*layer, kAirPods);
  // Both are dereferenced below, and airPods is still needed for its id after the device has
  // vanished.
  ASSERT_TRUE(headset && airPods);

  m_daemon.kill();
  // The list stays as it was while the server is away.
  drainUntil(
      m_queue, [] { return false; }, 200ms);
  EXPECT_EQ(outputNames(*layer), (std::set<std::string>{kHeadset, kAirPods}));
  const auto logs = m_output.logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, "warn");
  // The rest of the message is left open, and only the fixed beginning is checked.
  EXPECT_THAT(logs[0].message, ::testing::StartsWith("Lost the connection to the sound server: "));

  ASSERT_TRUE(m_daemon.start());
  // The restarted daemon gets a different set of sinks: the headset returns, "plain" is new and
  // the AirPods are left out, so there is something kept, something added and something removed.
  ASSERT_TRUE(m_daemon.loadNullSink(kHeadset, kHeadsetProperties));
  ASSERT_TRUE(m_daemon.loadNullSink("plain", {}));
  ASSERT_TRUE(m_daemon.setDefaultSink(kHeadset));
  ASSERT_TRUE(drainUntil(m_queue, [&] {
    return outputNames(*layer) == std::set<std::string>{kHeadset, "plain"} &&
           layer->defaultOutputDevice() == AudioDeviceRef{headset->objectId};
  }));
  EXPECT_EQ(outputNamed(*layer, kHeadset)->objectId, headset->objectId);
  const auto plain = outputNamed(*layer, "plain");
  // The AirPods' id must not be handed to a new device even though they are gone, or an old
  // reference would point at the wrong one.
  EXPECT_NE(plain->objectId, airPods->objectId);
  EXPECT_NE(plain->objectId, headset->objectId);

  // Replaying the notifications over the first list gives the list the layer now has.
  std::set<std::uint32_t> replayed = {headset->objectId, airPods->objectId};
  // The layer may reconnect before all sinks are loaded, so the number and content of the changes
  // can vary; only their sum is fixed. In the simplest case {headset, airPods} gains plain and
  // loses airPods, leaving {headset, plain}.
  for (const auto& change : m_observer.listChanges) {
    for (const auto added : change.added) {
      replayed.insert(added.objectId);
    }
    for (const auto removed : change.removed) {
      replayed.erase(removed.objectId);
    }
  }
  EXPECT_EQ(replayed, (std::set<std::uint32_t>{headset->objectId, plain->objectId}));
  // A lower bound, because an interim default may be posted before the headset is chosen. At least
  // the move from the AirPods to the headset must be.
  EXPECT_GE(m_observer.defaultOutputChanges, 1);
  EXPECT_EQ(m_output.logs().back(), (testing::LogLine{"Reconnected to the sound server", "info"}));
}

}  // namespace
}  // namespace proctor
