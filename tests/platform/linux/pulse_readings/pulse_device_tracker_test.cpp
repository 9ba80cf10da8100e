// Which sinks and sources become devices, when they are posted and what a relisting posts.
#include "platform/linux/pulse_readings/pulse_device_tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <variant>

namespace proctor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

const PulseDeviceTracker::Clock::time_point kStart{};

PulseNode node(std::string name, std::uint32_t card = kNoPulseIndex, bool monitor = false) {
  PulseNode result;
  result.facts.name = std::move(name);
  result.facts.description = "Description of " + result.facts.name;
  result.card = card;
  result.monitor = monitor;
  return result;
}

PulseCard usbCard() {
  return PulseCard{{},
                   {{"device.bus", "usb"},
                    {"device.vendor.id", "0x046d"},
                    {"device.product.id", "0x0a44"},
                    {"device.product.name", "Logitech USB Headset"},
                    {"device.vendor.name", "Logitech, Inc."}},
                   "output:analog-stereo+input:mono-fallback",
                   std::nullopt,
                   std::nullopt};
}

std::vector<std::string> names(const std::vector<PulseDevice>& devices) {
  std::vector<std::string> result;
  for (const auto& device : devices) {
    result.push_back(device.readings.uid.value_or("") + (device.output ? "" : " (input)"));
  }
  return result;
}

TEST(PulseDeviceTrackerTest, SinksAndStandaloneSourcesAreDevices) {
  PulseDeviceTracker tracker;
  tracker.setCard(1, usbCard());
  tracker.setCard(
      2, PulseCard{{}, {{"device.bus", "usb"}}, "input:mono-fallback", std::nullopt, std::nullopt});
  tracker.setSink(0, node("headset.out", 1));
  tracker.setSource(0, node("headset.out.monitor", 1, /*monitor=*/true));
  tracker.setSource(1, node("headset.in", 1));
  tracker.setSource(2, node("webcam.in", 2));
  tracker.setSource(3, node("pipe.in"));
  tracker.setSink(1, node("null"));
  tracker.setSource(4, node("null.monitor", kNoPulseIndex, /*monitor=*/true));

  const auto changes = tracker.takeChanges(kStart);
  ASSERT_TRUE(changes);
  EXPECT_THAT(names(changes->added),
              ElementsAre("headset.out", "null", "webcam.in (input)", "pipe.in (input)"));
  EXPECT_THAT(changes->removed, IsEmpty());
  EXPECT_FALSE(tracker.takeChanges(kStart));
}

TEST(PulseDeviceTrackerTest, ObjectIdsAreUniqueAndKeptPerName) {
  PulseDeviceTracker tracker;
  tracker.setSink(7, node("same"));
  tracker.setSource(7, node("same"));
  const auto first = tracker.takeChanges(kStart);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->added.size(), 2u);
  const std::uint32_t sinkId = first->added[0].readings.objectId;
  const std::uint32_t sourceId = first->added[1].readings.objectId;
  EXPECT_NE(sinkId, sourceId);
  EXPECT_NE(sinkId, 0u);
  EXPECT_NE(sourceId, 0u);

  tracker.removeSink(7);
  const auto removed = tracker.takeChanges(kStart);
  ASSERT_TRUE(removed);
  EXPECT_THAT(removed->added, IsEmpty());
  EXPECT_THAT(removed->removed, ElementsAre(sinkId));

  // The server hands out a new index; the name keeps its id. A new name gets a new one.
  tracker.setSink(12, node("same"));
  tracker.setSink(13, node("other"));
  const auto again = tracker.takeChanges(kStart);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->added.size(), 2u);
  EXPECT_EQ(again->added[0].readings.objectId, sinkId);
  EXPECT_NE(again->added[1].readings.objectId, sinkId);
  EXPECT_NE(again->added[1].readings.objectId, sourceId);
}

TEST(PulseDeviceTrackerTest, DeviceWaitsForItsCardAndTakesItsProperties) {
  PulseDeviceTracker tracker;
  tracker.setSink(0, node("alsa_output.usb-Logitech_USB_Headset-00.analog-stereo", 4));
  EXPECT_TRUE(tracker.cardWanted(4));
  EXPECT_FALSE(tracker.takeChanges(kStart));

  tracker.setCard(4, usbCard());
  EXPECT_FALSE(tracker.cardWanted(4));
  const auto changes = tracker.takeChanges(kStart);
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->added.size(), 1u);
  const auto& readings = changes->added[0].readings;
  EXPECT_EQ(readings.transportCode, kTransportUsb);
  EXPECT_EQ(readings.modelUid, "Logitech USB Headset:046D:0A44");
  EXPECT_EQ(readings.manufacturer, "Logitech, Inc.");
}

TEST(PulseDeviceTrackerTest, DeviceWhoseCardIsMissingGoesOnWithoutIt) {
  PulseDeviceTracker tracker;
  tracker.setSink(0, node("sink", 9));
  EXPECT_FALSE(tracker.takeChanges(kStart));
  tracker.markCardMissing(9);
  EXPECT_FALSE(tracker.cardWanted(9));
  const auto changes = tracker.takeChanges(kStart);
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->added.size(), 1u);
  EXPECT_FALSE(changes->added[0].readings.modelUid);
  EXPECT_FALSE(tracker.cardWanted(kNoPulseIndex));
}

TEST(PulseDeviceTrackerTest, DeviceKnownByItsNameKeepsItsFirstReadings) {
  PulseDeviceTracker tracker;
  tracker.setSink(0, node("sink"));
  ASSERT_TRUE(tracker.takeChanges(kStart));
  PulseNode renamed = node("sink");
  renamed.facts.description = "Renamed";
  renamed.facts.properties = {{"device.bus", "usb"}};
  tracker.setSink(0, renamed);
  EXPECT_FALSE(tracker.takeChanges(kStart));
}

TEST(PulseDeviceTrackerTest, RelistingAfterAServerRestartPostsOnlyTheDifferences) {
  PulseDeviceTracker tracker;
  tracker.setSink(0, node("kept"));
  tracker.setSink(1, node("gone"));
  tracker.setDefaultSinkName("kept");
  const auto first = tracker.takeChanges(kStart);
  ASSERT_TRUE(first);
  const std::uint32_t keptId = first->added[0].readings.objectId;
  const std::uint32_t goneId = first->added[1].readings.objectId;

  tracker.forgetServer();
  tracker.setSink(3, node("new"));
  tracker.setSink(4, node("kept"));
  EXPECT_FALSE(tracker.setDefaultSinkName("kept"));
  const auto changes = tracker.takeChanges(kStart);
  ASSERT_TRUE(changes);
  EXPECT_THAT(names(changes->added), ElementsAre("new"));
  EXPECT_THAT(changes->removed, ElementsAre(goneId));
  EXPECT_EQ(tracker.defaultOutput(), keptId);
}

TEST(PulseDeviceTrackerTest, DefaultIsThePostedDefaultSink) {
  PulseDeviceTracker tracker;
  EXPECT_FALSE(tracker.setDefaultSinkName(std::nullopt));
  EXPECT_TRUE(tracker.setDefaultSinkName("speakers"));
  EXPECT_FALSE(tracker.setDefaultSinkName("speakers"));
  EXPECT_FALSE(tracker.defaultOutput());

  tracker.setSink(0, node("speakers"));
  tracker.setSource(0, node("mic"));
  const auto changes = tracker.takeChanges(kStart);
  ASSERT_TRUE(changes);
  EXPECT_EQ(tracker.defaultOutput(), changes->added[0].readings.objectId);

  // PipeWire's placeholders are no default.
  EXPECT_TRUE(tracker.setDefaultSinkName("@DEFAULT_SINK@"));
  const auto placeholder = tracker.takeChanges(kStart);
  ASSERT_TRUE(placeholder);
  EXPECT_TRUE(placeholder->defaultChanged);
  EXPECT_FALSE(tracker.defaultOutput());
  EXPECT_FALSE(tracker.setDefaultSinkName("auto_null"));
  EXPECT_FALSE(tracker.setDefaultSinkName(""));
  // A source of the same name is not a default output.
  EXPECT_TRUE(tracker.setDefaultSinkName("mic"));
  EXPECT_FALSE(tracker.takeChanges(kStart));
  EXPECT_FALSE(tracker.defaultOutput());
}

// A sound server's action as the layer meets it. The server sends all events of one action
// before it reads any query of ours (it runs the action in one turn of its loop), so the layer
// applies each removal as it comes, asks for everything else, and the answers, in request
// order, all describe the state after the action. Each event below carries that answer.
struct SinkEvent {
  std::uint32_t index;
  std::optional<PulseNode> sink;  // none: removed
};
struct SourceEvent {
  std::uint32_t index;
  std::optional<PulseNode> source;
};
struct CardEvent {
  std::uint32_t index;
  std::optional<PulseCard> card;
};
struct ServerEvent {
  std::optional<std::string> defaultSink;
};
using ServerEventVariant = std::variant<SinkEvent, SourceEvent, CardEvent, ServerEvent>;

// Drives a tracker as the layer does and writes down each post: "+id name" for an added
// device, "~id name" for new readings of a device, "-id" for a removal, "default id|none".
class ServerScript {
 public:
  void act(const std::vector<ServerEventVariant>& events) {
    std::vector<std::function<void()>> answers;
    for (const auto& event : events) {
      if (const auto* sink = std::get_if<SinkEvent>(&event)) {
        if (!sink->sink) {
          m_tracker.removeSink(sink->index);
          post();
        } else {
          answers.push_back([this, sink = *sink] { m_tracker.setSink(sink.index, *sink.sink); });
        }
      } else if (const auto* source = std::get_if<SourceEvent>(&event)) {
        if (!source->source) {
          m_tracker.removeSource(source->index);
          post();
        } else {
          answers.push_back(
              [this, source = *source] { m_tracker.setSource(source.index, *source.source); });
        }
      } else if (const auto* card = std::get_if<CardEvent>(&event)) {
        if (!card->card) {
          m_tracker.removeCard(card->index);
          post();
        } else {
          m_tracker.cardChanging(card->index);
          answers.push_back([this, card = *card] { m_tracker.setCard(card.index, *card.card); });
        }
      } else {
        answers.push_back([this, server = std::get<ServerEvent>(event)] {
          m_tracker.setDefaultSinkName(server.defaultSink);
        });
      }
    }
    for (const auto& answer : answers) {
      answer();
      post();
    }
  }

  // The layer's timer: time passes and it reconciles once the next wait falls due.
  void wait(std::chrono::milliseconds time) {
    m_now += time;
    post();
  }

  std::optional<std::chrono::milliseconds> nextDeadline() const {
    const auto deadline = m_tracker.nextDeadline();
    if (!deadline) {
      return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - m_now);
  }

  // The posts since the last call.
  std::vector<std::string> posts() { return std::exchange(m_posts, {}); }

 private:
  void post() {
    const auto changes = m_tracker.takeChanges(m_now);
    if (!changes) {
      return;
    }
    std::string text;
    const auto add = [&text](const std::string& part) {
      text += (text.empty() ? "" : ", ") + part;
    };
    for (const auto& device : changes->added) {
      add("+" + std::to_string(device.readings.objectId) + " " + device.readings.uid.value_or(""));
    }
    for (const auto& device : changes->changed) {
      add("~" + std::to_string(device.readings.objectId) + " " + device.readings.uid.value_or(""));
    }
    for (const auto id : changes->removed) {
      add("-" + std::to_string(id));
    }
    if (changes->defaultChanged) {
      add("default " +
          (changes->defaultOutput ? std::to_string(*changes->defaultOutput) : std::string("none")));
    }
    m_posts.push_back(text);
  }

  PulseDeviceTracker m_tracker;
  PulseDeviceTracker::Clock::time_point m_now = kStart;
  std::vector<std::string> m_posts;
};

PulseNode nodeOn(std::uint32_t card,
                 std::string name,
                 std::string description,
                 PulseProperties properties = {}) {
  PulseNode result;
  result.facts.name = std::move(name);
  result.facts.description = std::move(description);
  result.facts.properties = std::move(properties);
  result.card = card;
  return result;
}

PulseNode monitorOf(const PulseNode& sink) {
  PulseNode result = sink;
  result.facts.name += ".monitor";
  result.monitor = true;
  return result;
}

PulseCard cardWith(std::string name,
                   PulseProperties properties,
                   std::string profile,
                   std::uint32_t sinks,
                   std::uint32_t sources) {
  return PulseCard{std::move(name), std::move(properties), std::move(profile), sinks, sources};
}

// PulseAudio 16, module-bluez5-device: the card and node names, and the bluetooth keys that
// PulseAudio copies onto every sink (shared notes, "Properties real servers set"); no vendor or
// product id. The profiles' sink and source counts are those of module-bluez5-device's
// profiles: a2dp_sink one sink, headset_head_unit one sink and one source, off none.
constexpr std::uint32_t kBluezCard = 5;
const std::string kBluezCardName = "bluez_card.70_26_05_DD_FD_DD";
const PulseProperties kBluezKeys = {{"device.bus", "bluetooth"},
                                    {"device.api", "bluez"},
                                    {"device.string", "70:26:05:DD:FD:DD"},
                                    {"bluez.alias", "WH-1000XM4"}};
PulseCard bluezCard(const std::string& profile) {
  const std::uint32_t sinks = profile == "off" ? 0 : 1;
  const std::uint32_t sources = profile == "headset_head_unit" ? 1 : 0;
  return cardWith(kBluezCardName, kBluezKeys, profile, sinks, sources);
}
PulseNode bluezSink(const std::string& profile) {
  return nodeOn(kBluezCard, "bluez_sink.70_26_05_DD_FD_DD." + profile, "WH-1000XM4", kBluezKeys);
}
PulseNode bluezSource(const std::string& profile) {
  return nodeOn(kBluezCard, "bluez_source.70_26_05_DD_FD_DD." + profile, "WH-1000XM4", kBluezKeys);
}

// Built-in speakers without a card, the other device present.
PulseNode speakers() {
  return nodeOn(kNoPulseIndex, "alsa_output.platform-speakers", "Speakers");
}

// The events of a PulseAudio profile switch: pa_card_set_profile (pulsecore/card.c) runs the
// module's set_profile, which unlinks the old sink (its monitor source goes with it) and puts
// the new one, and only then posts the card's change event. Putting a sink sends a sink change,
// its monitor's source events and a server change before the sink's new event; unlinking the
// default sends the server change first (both seen on PulseAudio 16, shared notes).
std::vector<ServerEventVariant> pulseAudioProfileSwitch(
    std::uint32_t oldSink,
    std::uint32_t newSink,
    const PulseNode& to,
    std::uint32_t card,
    const PulseCard& cardAfter,
    const std::optional<std::string>& defaultAfter = std::nullopt) {
  return {ServerEvent{defaultAfter},
          SourceEvent{oldSink, std::nullopt},
          SinkEvent{oldSink, std::nullopt},
          SinkEvent{newSink, to},
          SourceEvent{newSink, monitorOf(to)},
          ServerEvent{defaultAfter},
          SinkEvent{newSink, to},
          CardEvent{card, cardAfter}};
}

class PulseProfileSwitchTest : public ::testing::Test {
 protected:
  // Speakers (device 1) and the headset in A2DP (device 2), the headset the default.
  void startWithHeadsetInA2dp() {
    m_server.act({CardEvent{kBluezCard, bluezCard("a2dp_sink")}, SinkEvent{0, speakers()},
                  SinkEvent{1, bluezSink("a2dp_sink")},
                  SourceEvent{1, monitorOf(bluezSink("a2dp_sink"))},
                  ServerEvent{"bluez_sink.70_26_05_DD_FD_DD.a2dp_sink"}});
    ASSERT_THAT(m_server.posts(),
                ElementsAre("+1 alsa_output.platform-speakers",
                            "+2 bluez_sink.70_26_05_DD_FD_DD.a2dp_sink", "default 2"));
  }

  ServerScript m_server;
};

TEST_F(PulseProfileSwitchTest, BluetoothHeadsetKeepsItsIdThroughHeadsetProfileAndBack) {
  startWithHeadsetInA2dp();

  // A microphone is opened: A2DP to the headset profile, which adds the headset's microphone.
  auto toHeadset = pulseAudioProfileSwitch(1, 2, bluezSink("headset_head_unit"), kBluezCard,
                                           bluezCard("headset_head_unit"),
                                           "bluez_sink.70_26_05_DD_FD_DD.headset_head_unit");
  toHeadset.insert(toHeadset.end() - 1, SourceEvent{3, bluezSource("headset_head_unit")});
  m_server.act(toHeadset);
  EXPECT_THAT(m_server.posts(), ElementsAre("~2 bluez_sink.70_26_05_DD_FD_DD.headset_head_unit"));

  // And back, the microphone closed.
  auto toA2dp =
      pulseAudioProfileSwitch(2, 4, bluezSink("a2dp_sink"), kBluezCard, bluezCard("a2dp_sink"),
                              "bluez_sink.70_26_05_DD_FD_DD.a2dp_sink");
  toA2dp.insert(toA2dp.begin() + 1, SourceEvent{3, std::nullopt});
  m_server.act(toA2dp);
  EXPECT_THAT(m_server.posts(), ElementsAre("~2 bluez_sink.70_26_05_DD_FD_DD.a2dp_sink"));
  EXPECT_FALSE(m_server.nextDeadline());
}

TEST_F(PulseProfileSwitchTest, ProfileOffRemovesTheDeviceAtTheCardsChangeAndBackAddsItAgain) {
  startWithHeadsetInA2dp();

  m_server.act({ServerEvent{"alsa_output.platform-speakers"}, SourceEvent{1, std::nullopt},
                SinkEvent{1, std::nullopt}, CardEvent{kBluezCard, bluezCard("off")}});
  EXPECT_THAT(m_server.posts(), ElementsAre("-2, default 1"));

  m_server.act(
      {SinkEvent{6, bluezSink("a2dp_sink")}, SourceEvent{6, monitorOf(bluezSink("a2dp_sink"))},
       ServerEvent{"bluez_sink.70_26_05_DD_FD_DD.a2dp_sink"}, SinkEvent{6, bluezSink("a2dp_sink")},
       CardEvent{kBluezCard, bluezCard("a2dp_sink")}});
  EXPECT_THAT(m_server.posts(),
              ElementsAre("+2 bluez_sink.70_26_05_DD_FD_DD.a2dp_sink, default 2"));
}

// A USB headset (module-alsa-card): the card keeps the input mapping both profiles share, so
// only the sink is replaced; the udev keys are those PulseAudio copies onto sinks (shared
// notes). The description follows the profile, as PulseAudio's ALSA cards name their sinks.
TEST(PulseDeviceTrackerProfileTest, UsbHeadsetAnalogToDigitalOutputIsOneDeviceWithNewReadings) {
  const PulseProperties udev = {{"device.bus", "usb"},
                                {"device.vendor.id", "046d"},
                                {"device.product.id", "0a44"},
                                {"device.product.name", "Logitech USB Headset"},
                                {"device.vendor.name", "Logitech, Inc."}};
  const std::string card = "alsa_card.usb-Logitech_USB_Headset-00";
  const auto analog = nodeOn(2, "alsa_output.usb-Logitech_USB_Headset-00.analog-stereo",
                             "Logitech USB Headset Analog Stereo", udev);
  const auto digital = nodeOn(2, "alsa_output.usb-Logitech_USB_Headset-00.iec958-stereo",
                              "Logitech USB Headset Digital Stereo (IEC958)", udev);
  const auto microphone =
      nodeOn(2, "alsa_input.usb-Logitech_USB_Headset-00.mono-fallback", "Microphone", udev);
  ServerScript server;
  server.act({CardEvent{2, cardWith(card, udev, "output:analog-stereo+input:mono-fallback", 1, 1)},
              SinkEvent{0, analog}, SourceEvent{0, monitorOf(analog)}, SourceEvent{1, microphone}});
  EXPECT_THAT(server.posts(),
              ElementsAre("+1 alsa_output.usb-Logitech_USB_Headset-00.analog-stereo"));

  server.act(pulseAudioProfileSwitch(
      0, 2, digital, 2, cardWith(card, udev, "output:iec958-stereo+input:mono-fallback", 1, 1)));
  EXPECT_THAT(server.posts(),
              ElementsAre("~1 alsa_output.usb-Logitech_USB_Headset-00.iec958-stereo"));
}

// PipeWire through pipewire-pulse 0.3.65: the udev and BlueZ keys, ids included, sit on the
// card, not the node (shared notes); a sink and its monitor share one index. The order in
// which pipewire-pulse forwards a profile switch (the device's profile, the old nodes'
// removal, the new nodes) follows the order its registry hears of them, which these orders
// cover; not verified on hardware here. Node names end in the profile as WirePlumber names
// them.
constexpr std::uint32_t kPipeWireCard = 40;
PulseCard pipeWireBluezCard(const std::string& profile) {
  return cardWith("bluez_card.70_26_05_DD_FD_DD",
                  {{"device.api", "bluez5"},
                   {"api.bluez5.address", "70:26:05:DD:FD:DD"},
                   {"device.vendor.id", "bluetooth:004c"},
                   {"device.product.id", "0x200e"},
                   {"device.description", "AirPods"}},
                  profile, profile == "off" ? 0 : 1, profile == "headset-head-unit" ? 1 : 0);
}
PulseNode pipeWireSink(const std::string& profile) {
  return nodeOn(kPipeWireCard, "bluez_output.70_26_05_DD_FD_DD." + profile, "AirPods",
                {{"api.bluez5.profile", profile}});
}

struct PipeWireOrderCase {
  const char* name;
  // One or more server actions.
  std::vector<std::vector<ServerEventVariant>> actions;
  friend void PrintTo(const PipeWireOrderCase& order, std::ostream* out) { *out << order.name; }
};

class PipeWireProfileSwitchTest : public ::testing::TestWithParam<PipeWireOrderCase> {};

TEST_P(PipeWireProfileSwitchTest, HeadsetKeepsItsIdWhateverTheEventOrder) {
  ServerScript server;
  server.act({CardEvent{kPipeWireCard, pipeWireBluezCard("a2dp-sink")},
              SinkEvent{51, pipeWireSink("a2dp-sink")},
              SourceEvent{51, monitorOf(pipeWireSink("a2dp-sink"))},
              ServerEvent{"bluez_output.70_26_05_DD_FD_DD.a2dp-sink"}});
  EXPECT_THAT(server.posts(),
              ElementsAre("+1 bluez_output.70_26_05_DD_FD_DD.a2dp-sink", "default 1"));

  for (const auto& action : GetParam().actions) {
    server.act(action);
  }
  EXPECT_THAT(server.posts(), ElementsAre("~1 bluez_output.70_26_05_DD_FD_DD.headset-head-unit"));
  EXPECT_FALSE(server.nextDeadline());
  server.wait(2s);
  EXPECT_THAT(server.posts(), IsEmpty());
}

const PipeWireOrderCase kPipeWireOrders[] = {
    {"CardFirst",
     {{CardEvent{kPipeWireCard, pipeWireBluezCard("headset-head-unit")},
       SinkEvent{51, std::nullopt}, SourceEvent{51, std::nullopt},
       ServerEvent{"bluez_output.70_26_05_DD_FD_DD.headset-head-unit"},
       SinkEvent{57, pipeWireSink("headset-head-unit")},
       SourceEvent{57, monitorOf(pipeWireSink("headset-head-unit"))},
       SourceEvent{
           58,
           nodeOn(kPipeWireCard, "bluez_input.70_26_05_DD_FD_DD.headset-head-unit", "AirPods")}}}},
    {"CardLast",
     {{SinkEvent{51, std::nullopt}, SourceEvent{51, std::nullopt},
       SinkEvent{57, pipeWireSink("headset-head-unit")},
       SourceEvent{57, monitorOf(pipeWireSink("headset-head-unit"))},
       ServerEvent{"bluez_output.70_26_05_DD_FD_DD.headset-head-unit"},
       CardEvent{kPipeWireCard, pipeWireBluezCard("headset-head-unit")}}}},
    // The new node is read while the old one is still there.
    {"NewNodeBeforeTheOldOnesRemoval",
     {{SinkEvent{57, pipeWireSink("headset-head-unit")},
       SourceEvent{57, monitorOf(pipeWireSink("headset-head-unit"))}},
      {SinkEvent{51, std::nullopt}, SourceEvent{51, std::nullopt},
       CardEvent{kPipeWireCard, pipeWireBluezCard("headset-head-unit")},
       ServerEvent{"bluez_output.70_26_05_DD_FD_DD.headset-head-unit"}}}},
    // The node stays and changes: the same index, a new name and profile.
    {"ChangeEvents",
     {{SinkEvent{51, pipeWireSink("headset-head-unit")},
       SourceEvent{51, monitorOf(pipeWireSink("headset-head-unit"))},
       CardEvent{kPipeWireCard, pipeWireBluezCard("headset-head-unit")},
       ServerEvent{"bluez_output.70_26_05_DD_FD_DD.headset-head-unit"}}}},
};

INSTANTIATE_TEST_SUITE_P(Orders,
                         PipeWireProfileSwitchTest,
                         ::testing::ValuesIn(kPipeWireOrders),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PulseDeviceTrackerProfileTest, RemovalWithoutALaterCardEventCountsAfterTheWait) {
  ServerScript server;
  server.act({CardEvent{kPipeWireCard, pipeWireBluezCard("a2dp-sink")}, SinkEvent{0, speakers()},
              SinkEvent{51, pipeWireSink("a2dp-sink")},
              ServerEvent{"bluez_output.70_26_05_DD_FD_DD.a2dp-sink"}});
  EXPECT_THAT(server.posts(),
              ElementsAre("+1 alsa_output.platform-speakers",
                          "+2 bluez_output.70_26_05_DD_FD_DD.a2dp-sink", "default 2"));

  // The card's change came first; the sink's removal then waits for a card event that does
  // not come, and the default that moved away is not reported meanwhile.
  server.act({CardEvent{kPipeWireCard, pipeWireBluezCard("off")}, SinkEvent{51, std::nullopt},
              ServerEvent{"alsa_output.platform-speakers"}});
  EXPECT_THAT(server.posts(), IsEmpty());
  EXPECT_EQ(server.nextDeadline(), 1000ms);
  server.wait(999ms);
  EXPECT_THAT(server.posts(), IsEmpty());
  server.wait(1ms);
  EXPECT_THAT(server.posts(), ElementsAre("-2, default 1"));
}

TEST(PulseDeviceTrackerProfileTest, WaitFallsDueOnlyOnceNoCardIsBeingRead) {
  PulseDeviceTracker tracker;
  tracker.setCard(kBluezCard, bluezCard("a2dp_sink"));
  tracker.setSink(1, bluezSink("a2dp_sink"));
  // A monitor whose card is unknown is never read for its card, and holds nothing up.
  tracker.setSource(7, monitorOf(nodeOn(77, "other", "Other")));
  ASSERT_TRUE(tracker.takeChanges(kStart));
  tracker.removeSink(1);
  EXPECT_FALSE(tracker.takeChanges(kStart));
  EXPECT_TRUE(tracker.nextDeadline());

  tracker.cardChanging(kBluezCard);
  EXPECT_FALSE(tracker.nextDeadline());
  EXPECT_FALSE(tracker.takeChanges(kStart + 2s));
  tracker.setCard(kBluezCard, bluezCard("off"));
  const auto changes = tracker.takeChanges(kStart + 2s);
  ASSERT_TRUE(changes);
  EXPECT_THAT(changes->removed, ElementsAre(1u));
}

TEST(PulseDeviceTrackerProfileTest, UnpluggedCardRemovesItsDeviceAtTheCardsRemoval) {
  ServerScript server;
  server.act({CardEvent{kBluezCard, bluezCard("a2dp_sink")}, SinkEvent{1, bluezSink("a2dp_sink")}});
  server.posts();
  server.act({SourceEvent{1, std::nullopt}, SinkEvent{1, std::nullopt},
              CardEvent{kBluezCard, std::nullopt}});
  EXPECT_THAT(server.posts(), ElementsAre("-1"));
}

TEST(PulseDeviceTrackerProfileTest, MicrophoneAndOutputOfOneCardAreTwoDevices) {
  // A USB headset whose profile was input only gets its output back: the input device goes,
  // the output device comes (the one device of a headset is its output).
  const PulseProperties udev = {{"device.bus", "usb"}};
  const auto microphone = nodeOn(3, "alsa_input.usb-Headset-00.mono-fallback", "Microphone", udev);
  const auto output = nodeOn(3, "alsa_output.usb-Headset-00.analog-stereo", "Headset", udev);
  ServerScript server;
  server.act({CardEvent{3, cardWith("alsa_card.usb-Headset-00", udev, "input:mono-fallback", 0, 1)},
              SourceEvent{0, microphone}});
  EXPECT_THAT(server.posts(), ElementsAre("+1 alsa_input.usb-Headset-00.mono-fallback"));

  server.act({SinkEvent{4, output}, SourceEvent{5, monitorOf(output)},
              CardEvent{3, cardWith("alsa_card.usb-Headset-00", udev,
                                    "output:analog-stereo+input:mono-fallback", 1, 1)}});
  EXPECT_THAT(server.posts(), ElementsAre("+2 alsa_output.usb-Headset-00.analog-stereo, -1"));
}

TEST(PulseDeviceTrackerProfileTest, CardWithTwoOutputsKeepsOneDevicePerSink) {
  // Analog and HDMI at once: each sink is a device of its own, known by its name.
  const PulseProperties pci = {{"device.bus", "pci"}};
  const auto analog = nodeOn(0, "alsa_output.pci-0000_00_1f.3.analog-stereo", "Analog", pci);
  const auto hdmi = nodeOn(0, "alsa_output.pci-0000_00_1f.3.hdmi-stereo", "HDMI", pci);
  ServerScript server;
  server.act({CardEvent{0, cardWith("alsa_card.pci-0000_00_1f.3", pci,
                                    "output:analog-stereo+output:hdmi-stereo", 2, 0)},
              SinkEvent{0, analog}, SinkEvent{1, hdmi}});
  EXPECT_THAT(server.posts(), ElementsAre("+1 alsa_output.pci-0000_00_1f.3.analog-stereo",
                                          "+2 alsa_output.pci-0000_00_1f.3.hdmi-stereo"));
  server.act({SinkEvent{1, std::nullopt}});
  EXPECT_THAT(server.posts(), ElementsAre("-2"));
}

TEST(PulseDeviceTrackerProfileTest, DefaultOnASinkWhoseCardIsReadLaterComesWithTheDevice) {
  ServerScript server;
  server.act({SinkEvent{0, speakers()}, ServerEvent{"alsa_output.platform-speakers"}});
  EXPECT_THAT(server.posts(), ElementsAre("+1 alsa_output.platform-speakers", "default 1"));

  // PulseAudio sends the server change before the sink's new event; the sink names a card not
  // read yet, which the layer then asks for.
  const auto headset = bluezSink("a2dp_sink");
  server.act({ServerEvent{headset.facts.name}, SinkEvent{1, headset}});
  EXPECT_THAT(server.posts(), IsEmpty());
  server.act({CardEvent{kBluezCard, bluezCard("a2dp_sink")}});
  EXPECT_THAT(server.posts(), ElementsAre("+2 bluez_sink.70_26_05_DD_FD_DD.a2dp_sink, default 2"));
}

}  // namespace
}  // namespace proctor
