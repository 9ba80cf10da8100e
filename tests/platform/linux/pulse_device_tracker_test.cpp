// Which sinks and sources become devices, when they are posted and what a relisting posts.
#include "platform/linux/pulse_device_tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace proctor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a sink or source as the server would list it. The default card index means that it
// belongs to no card, so the tracker has no card to wait for. The description is built from the
// stored name because the parameter has already been moved from.
PulseNode node(std::string name, std::uint32_t card = kNoPulseIndex, bool monitor = false) {
  PulseNode result;
  result.facts.name = std::move(name);
  result.facts.description = "Description of " + result.facts.name;
  result.card = card;
  result.monitor = monitor;
  return result;
}

PulseCard usbCard() {
  return PulseCard{{{"device.bus", "usb"},
                    {"device.vendor.id", "0x046d"},
                    {"device.product.id", "0x0a44"},
                    {"device.product.name", "Logitech USB Headset"},
                    {"device.vendor.name", "Logitech, Inc."}},
                   "output:analog-stereo+input:mono-fallback"};
}

// Marks sources with " (input)", so that one list of strings checks both the order and the
// direction of the devices.
std::vector<std::string> names(const std::vector<PulseDevice>& devices) {
  std::vector<std::string> result;
  for (const auto& device : devices) {
    result.push_back(device.readings.uid.value_or("") + (device.output ? "" : " (input)"));
  }
  return result;
}

// A source is a device of its own just when it is no monitor and no sink shares its card.
// headset.in is left out because headset.out is on card 1; webcam.in stays because card 2 has no
// sink, and pipe.in because it has no card.
TEST(PulseDeviceTrackerTest, SinksAndStandaloneSourcesAreDevices) {
  PulseDeviceTracker tracker;
  tracker.setCard(1, usbCard());
  tracker.setCard(2, PulseCard{{{"device.bus", "usb"}}, "input:mono-fallback"});
  tracker.setSink(0, node("headset.out", 1));
  tracker.setSource(0, node("headset.out.monitor", 1, /*monitor=*/true));
  tracker.setSource(1, node("headset.in", 1));
  tracker.setSource(2, node("webcam.in", 2));
  tracker.setSource(3, node("pipe.in"));
  tracker.setSink(1, node("null"));
  tracker.setSource(4, node("null.monitor", kNoPulseIndex, /*monitor=*/true));

  const auto changes = tracker.takeChanges();
  ASSERT_TRUE(changes);
  // Sinks come before sources whatever the order of the calls: "null" was set after three of the
  // sources and is still second.
  EXPECT_THAT(names(changes->added),
              ElementsAre("headset.out", "null", "webcam.in (input)", "pipe.in (input)"));
  EXPECT_THAT(changes->removed, IsEmpty());
  // Taking the changes also marks them as posted, so a second call with nothing new in between
  // returns nothing.
  EXPECT_FALSE(tracker.takeChanges());
}

// The sink and the source share both name and index on purpose: neither is enough to tell them
// apart, so the direction has to be part of what an id is kept under.
TEST(PulseDeviceTrackerTest, ObjectIdsAreUniqueAndKeptPerName) {
  PulseDeviceTracker tracker;
  tracker.setSink(7, node("same"));
  tracker.setSource(7, node("same"));
  const auto first = tracker.takeChanges();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->added.size(), 2u);
  const std::uint32_t sinkId = first->added[0].readings.objectId;
  const std::uint32_t sourceId = first->added[1].readings.objectId;
  EXPECT_NE(sinkId, sourceId);
  EXPECT_NE(sinkId, 0u);
  EXPECT_NE(sourceId, 0u);

  tracker.removeSink(7);
  const auto removed = tracker.takeChanges();
  ASSERT_TRUE(removed);
  EXPECT_THAT(removed->added, IsEmpty());
  // A removal is reported by object id alone, so whoever receives it must still know the device by
  // that id.
  EXPECT_THAT(removed->removed, ElementsAre(sinkId));

  // The server hands out a new index; the name keeps its id. A new name gets a new one.
  tracker.setSink(12, node("same"));
  tracker.setSink(13, node("other"));
  const auto again = tracker.takeChanges();
  ASSERT_TRUE(again);
  ASSERT_EQ(again->added.size(), 2u);
  EXPECT_EQ(again->added[0].readings.objectId, sinkId);
  EXPECT_NE(again->added[1].readings.objectId, sinkId);
  EXPECT_NE(again->added[1].readings.objectId, sourceId);
}

TEST(PulseDeviceTrackerTest, DeviceWaitsForItsCardAndTakesItsProperties) {
  PulseDeviceTracker tracker;
  tracker.setSink(0, node("alsa_output.usb-Logitech_USB_Headset-00.analog-stereo", 4));
  // The sink names card 4, which has not arrived. The tracker asks for the card and holds the
  // device back, because readings posted now would lack the transport and the ids.
  EXPECT_TRUE(tracker.cardWanted(4));
  EXPECT_FALSE(tracker.takeChanges());

  tracker.setCard(4, usbCard());
  EXPECT_FALSE(tracker.cardWanted(4));
  const auto changes = tracker.takeChanges();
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
  EXPECT_FALSE(tracker.takeChanges());
  // Reporting the card as missing ends the wait. Without this call the sink would never be posted,
  // as the tracker could not tell a slow card from one that is gone.
  tracker.markCardMissing(9);
  EXPECT_FALSE(tracker.cardWanted(9));
  const auto changes = tracker.takeChanges();
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->added.size(), 1u);
  EXPECT_FALSE(changes->added[0].readings.modelUid);
  EXPECT_FALSE(tracker.cardWanted(kNoPulseIndex));
}

// The readings of a posted device are fixed. The same sink with a new description and a bus that
// would change its transport is neither added again nor removed.
TEST(PulseDeviceTrackerTest, LaterChangesPostNothing) {
  PulseDeviceTracker tracker;
  tracker.setSink(0, node("sink"));
  ASSERT_TRUE(tracker.takeChanges());
  PulseNode renamed = node("sink");
  renamed.facts.description = "Renamed";
  renamed.facts.properties = {{"device.bus", "usb"}};
  tracker.setSink(0, renamed);
  EXPECT_FALSE(tracker.takeChanges());
}

// The microphone is posted first, as its card has no sink yet. Once a sink joins card 3, one call
// has to report both the sink as added and the source as removed.
TEST(PulseDeviceTrackerTest, SourceStopsBeingADeviceWhenASinkJoinsItsCard) {
  PulseDeviceTracker tracker;
  tracker.setCard(3, usbCard());
  tracker.setSource(0, node("headset.in", 3));
  const auto microphoneOnly = tracker.takeChanges();
  ASSERT_TRUE(microphoneOnly);
  const std::uint32_t sourceId = microphoneOnly->added.at(0).readings.objectId;

  // A profile switch brings the card's output up: one device, the sink.
  tracker.setSink(0, node("headset.out", 3));
  const auto changes = tracker.takeChanges();
  ASSERT_TRUE(changes);
  EXPECT_THAT(names(changes->added), ElementsAre("headset.out"));
  EXPECT_THAT(changes->removed, ElementsAre(sourceId));
}

TEST(PulseDeviceTrackerTest, RelistingAfterAServerRestartPostsOnlyTheDifferences) {
  PulseDeviceTracker tracker;
  tracker.setSink(0, node("kept"));
  tracker.setSink(1, node("gone"));
  tracker.setDefaultSinkName("kept");
  const auto first = tracker.takeChanges();
  ASSERT_TRUE(first);
  const std::uint32_t keptId = first->added[0].readings.objectId;
  const std::uint32_t goneId = first->added[1].readings.objectId;

  // Forgetting the server drops its listing but not what was posted. The new listing is then
  // compared by name: "kept" moves from index 0 to 4 without being posted, "gone" is removed and
  // "new" is added.
  tracker.forgetServer();
  tracker.setSink(3, node("new"));
  tracker.setSink(4, node("kept"));
  // False because the default is the same name as before the restart, so observers need no
  // notification.
  EXPECT_FALSE(tracker.setDefaultSinkName("kept"));
  const auto changes = tracker.takeChanges();
  ASSERT_TRUE(changes);
  EXPECT_THAT(names(changes->added), ElementsAre("new"));
  EXPECT_THAT(changes->removed, ElementsAre(goneId));
  EXPECT_EQ(tracker.defaultOutput(), keptId);
}

// The setter returns whether the default name changed, while defaultOutput gives an id just when
// that name belongs to a posted sink. A name may therefore arrive before its sink: "speakers"
// counts as a change at once but yields no id until the sink is taken.
TEST(PulseDeviceTrackerTest, DefaultIsThePostedDefaultSink) {
  PulseDeviceTracker tracker;
  EXPECT_FALSE(tracker.setDefaultSinkName(std::nullopt));
  EXPECT_TRUE(tracker.setDefaultSinkName("speakers"));
  EXPECT_FALSE(tracker.setDefaultSinkName("speakers"));
  EXPECT_FALSE(tracker.defaultOutput());

  tracker.setSink(0, node("speakers"));
  tracker.setSource(0, node("mic"));
  const auto changes = tracker.takeChanges();
  ASSERT_TRUE(changes);
  EXPECT_EQ(tracker.defaultOutput(), changes->added[0].readings.objectId);

  // PipeWire's placeholders are no default.
  EXPECT_TRUE(tracker.setDefaultSinkName("@DEFAULT_SINK@"));
  EXPECT_FALSE(tracker.defaultOutput());
  // The placeholder before it has already cleared the default. "auto_null" and the empty name also
  // mean no default, so neither is a change.
  EXPECT_FALSE(tracker.setDefaultSinkName("auto_null"));
  EXPECT_FALSE(tracker.setDefaultSinkName(""));
  // A source of the same name is not a default output.
  EXPECT_TRUE(tracker.setDefaultSinkName("mic"));
  EXPECT_FALSE(tracker.defaultOutput());
}

}  // namespace
}  // namespace proctor
