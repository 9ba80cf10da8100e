// The output device monitor over a hand-driven audio layer and registry.
#include "audio/output_device_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/fake_device_registry.h"
#include "platform/fake/fake_audio_devices.h"
#include "platform/fake/fake_main_queue.h"
#include "support/captured_output.h"

namespace proctor {
namespace {

using testing::CapturedOutput;
using ::testing::ElementsAre;
using testing::FakeDeviceRegistry;
using ::testing::IsEmpty;
using testing::LogLine;

// Carries no model UID and so no vendor or device id: the monitor lists such a device without
// asking the registry.
AudioDeviceReadings builtIn(std::uint32_t id, std::string name) {
  return {.objectId = id, .name = std::move(name), .transportCode = kTransportBuiltIn};
}

// The model UID ends in the vendor id and a device id derived from the object id: usb(2,
// "Headset") gives "Headset:0D8C:0012", since 10 + 2 is 12. Ids up to 89 keep the device id at
// four digits.
AudioDeviceReadings usb(std::uint32_t id, const std::string& name) {
  return {.objectId = id,
          .name = name,
          .transportCode = kTransportUsb,
          .manufacturer = "Acme",
          .modelUid = name + ":0D8C:00" + std::to_string(10 + id)};
}

// Nothing here moves by itself: registry answers arrive when a test calls answer(), queued work
// runs in runPending(), and the layer reports when told to. A test can thus check the state
// between any two of these steps.
class OutputDeviceMonitorTest : public ::testing::Test {
 protected:
  // The ids of the listed devices, in order.
  std::vector<std::uint32_t> listedIds() const {
    std::vector<std::uint32_t> ids;
    for (const auto& device : m_monitor.allAudioDevices().get()) {
      ids.push_back(device->id());
    }
    return ids;
  }
  // In the same order as listedIds(), so the two can be read side by side: ids 1, 2 with flags
  // false, true mean that device 2 is active.
  std::vector<bool> activeFlags() const {
    std::vector<bool> flags;
    for (const auto& device : m_monitor.allAudioDevices().get()) {
      flags.push_back(device->active().get());
    }
    return flags;
  }
  // Null when no listed device has the id.
  std::shared_ptr<Device> listed(std::uint32_t id) const {
    for (const auto& device : m_monitor.allAudioDevices().get()) {
      if (device->id() == id) {
        return device;
      }
    }
    return nullptr;
  }
  std::uint32_t defaultId() const { return m_monitor.defaultAudioDevice().get()->id(); }
  // Keeps only debug messages, so lines of other levels do not disturb the exact sequences the
  // tests compare.
  std::vector<std::string> debugLogs() const {
    std::vector<std::string> texts;
    for (const auto& log : m_output.logs()) {
      if (log.level == "debug") {
        texts.push_back(log.message);
      }
    }
    return texts;
  }
  // Starts with the given devices listed and the first one as the default.
  void startWith(const std::vector<AudioDeviceReadings>& devices) {
    // addDevice puts the device into the layer without a notification, unlike plug, so the monitor
    // first meets it in start().
    for (const auto& device : devices) {
      m_library.addDevice(device);
    }
    m_library.setDefaultOutput(devices.front().objectId);
    m_library.setDefaultSystemOutput(devices.front().objectId);
    m_monitor.start(&m_registry);
    // Devices with ids join the list only as they are answered here, after those without. Starting
    // with usb(2) and builtIn(1) therefore lists 1, 2, although the default is device 2.
    for (std::size_t i = 0; i < m_registry.fetches.size(); ++i) {
      m_registry.answer(i, FakeDeviceRegistry::known(true));
    }
    // Clearing the answered queries makes a test's own first query index 0. The logs are dropped
    // below for the same reason: a test sees only what it caused itself.
    m_registry.fetches.clear();
    m_queue.runPending();
    m_output.clear();
  }

  CapturedOutput m_output;
  FakeMainQueue m_queue;
  FakeAudioDevices m_library;
  FakeDeviceRegistry m_registry;
  // Mutable so that the const helpers above can reach its list and default. Declared last, it is
  // destroyed before the layer, queue and registry it uses.
  mutable OutputDeviceMonitor m_monitor{m_library, m_queue};
};

// The placeholder is a real device object with id 0 and an empty name, so readers of the default
// can dereference it before start.
TEST_F(OutputDeviceMonitorTest, BeforeStartTheDefaultIsThePlaceholderAndTheListEmpty) {
  EXPECT_EQ(defaultId(), 0u);
  EXPECT_EQ(m_monitor.defaultAudioDevice().get()->name(), "");
  EXPECT_THAT(listedIds(), IsEmpty());
  EXPECT_EQ(m_library.observer(), nullptr);
}

TEST_F(OutputDeviceMonitorTest, BuiltInSpeakersAreListedAndDefaultBeforeStartReturns) {
  m_library.addDevice(builtIn(1, "Speakers"));
  // An input-only device that is present at start is left out of the list; one plugged in later is
  // listed, as InputOnlyDeviceIsCheckedAndListed shows.
  m_library.addDevice(builtIn(5, "Microphone"), /*output=*/false);
  m_library.setDefaultOutput(1);
  m_library.setDefaultSystemOutput(1);
  bool activeWhenAnnounced = false;
  int announcements = 0;
  auto early = m_monitor.defaultAudioDevice().subscribe([&](const std::shared_ptr<Device>& d) {
    // Subscribing delivers the current value at once, here the placeholder, so the second call is
    // the one that brings the speakers. Their active flag must already be set by then.
    if (++announcements == 2) {
      activeWhenAnnounced = d->active().get();
    }
  });

  m_monitor.start(&m_registry);

  EXPECT_THAT(listedIds(), ElementsAre(1u));
  EXPECT_EQ(defaultId(), 1u);
  EXPECT_TRUE(m_monitor.defaultAudioDevice().get()->active().get());
  EXPECT_EQ(announcements, 2);
  EXPECT_TRUE(activeWhenAnnounced);
  EXPECT_NE(m_library.observer(), nullptr);
  std::shared_ptr<Device> late;
  auto subscription =
      m_monitor.defaultAudioDevice().subscribe([&](const std::shared_ptr<Device>& d) { late = d; });
  EXPECT_EQ(late, m_monitor.allAudioDevices().get().front());
}

TEST_F(OutputDeviceMonitorTest, UsbDefaultBecomesTheDefaultWhenTheRegistryAnswers) {
  m_library.addDevice(builtIn(1, "Speakers"));
  m_library.addDevice(usb(2, "Headset"));
  m_library.setDefaultOutput(2);
  m_library.setDefaultSystemOutput(2);

  m_monitor.start(&m_registry);
  // The speakers do not stand in while the headset is being checked: the default stays the
  // placeholder and no device is active.
  EXPECT_THAT(listedIds(), ElementsAre(1u));
  EXPECT_EQ(defaultId(), 0u);
  EXPECT_THAT(activeFlags(), ElementsAre(false));

  ASSERT_EQ(m_registry.fetches.size(), 1u);
  m_registry.answer(0, FakeDeviceRegistry::known(true));
  // List, default and active flag all change inside the answer, with no runPending() in between.
  EXPECT_THAT(listedIds(), ElementsAre(1u, 2u));
  EXPECT_EQ(defaultId(), 2u);
  EXPECT_THAT(activeFlags(), ElementsAre(false, true));
  EXPECT_TRUE(listed(2)->allowed().get());
}

// A failed query costs the device its approval but not its place in the list.
TEST_F(OutputDeviceMonitorTest, FailedQueryStillListsTheDeviceNotAllowed) {
  m_library.addDevice(usb(2, "Headset"));
  m_monitor.start(&m_registry);
  m_registry.answer(0, FakeDeviceRegistry::failure(FailureKind::transport));
  EXPECT_THAT(listedIds(), ElementsAre(2u));
  EXPECT_FALSE(listed(2)->allowed().get());
}

// Without a registry the check can never finish, so devices with ids are held back whether they
// were there at start or plugged in later.
TEST_F(OutputDeviceMonitorTest, DeviceWithIdsButNoRegistryIsNeverListed) {
  m_library.addDevice(builtIn(1, "Speakers"));
  m_library.addDevice(usb(2, "Headset"));
  m_monitor.start(nullptr);
  m_library.plug(usb(3, "Dongle"));
  EXPECT_THAT(listedIds(), ElementsAre(1u));
  EXPECT_TRUE(m_registry.fetches.empty());
}

TEST_F(OutputDeviceMonitorTest, SwitchingTheDefaultIsQueuedAndMovesTheActiveFlag) {
  startWith({builtIn(1, "Speakers"), builtIn(2, "Line Out")});
  const auto a = listed(1);
  const auto b = listed(2);
  bool bActiveWhenAnnounced = true;
  bool oldValueInsideSubscriber = false;
  // The subscriber runs at once for device 1 and again for device 2, and the variables keep what
  // the last call saw. In that call the new device is not yet active and get() still returns the
  // old one.
  auto subscription =
      m_monitor.defaultAudioDevice().subscribe([&](const std::shared_ptr<Device>& d) {
        bActiveWhenAnnounced = d->active().get();
        oldValueInsideSubscriber = m_monitor.defaultAudioDevice().get() == a;
      });

  m_library.setDefaultOutput(2);
  // The notification logs at once but only queues the switch, so the default is still device 1
  // until the queue runs.
  m_library.notifyDefaultOutputChanged();
  EXPECT_EQ(debugLogs(), std::vector<std::string>{"Default output device changed"});
  EXPECT_EQ(defaultId(), 1u);

  m_queue.runPending();
  // Each line names a listed id and then the wanted one.
  EXPECT_THAT(debugLogs(),
              ElementsAre("Default output device changed", "Checking 1 for 2", "Checking 2 for 2"));
  EXPECT_EQ(m_monitor.defaultAudioDevice().get(), b);
  EXPECT_FALSE(bActiveWhenAnnounced);
  EXPECT_TRUE(oldValueInsideSubscriber);
  EXPECT_THAT(activeFlags(), ElementsAre(false, true));

  m_output.clear();
  // The layer's default output is still 2; only the system output says 1. The switch back shows
  // that each notification selects its own default.
  m_library.setDefaultSystemOutput(1);
  m_library.notifyDefaultSystemOutputChanged();
  m_queue.runPending();
  // The walk does not stop at the match: device 2 is still checked after device 1 was found, which
  // is what clears its active flag.
  EXPECT_THAT(debugLogs(),
              ElementsAre("Default device changed", "Checking 1 for 1", "Checking 2 for 1"));
  EXPECT_EQ(m_monitor.defaultAudioDevice().get(), a);
  EXPECT_THAT(activeFlags(), ElementsAre(true, false));
}

TEST_F(OutputDeviceMonitorTest, NotificationWithoutADefaultDoesNothing) {
  startWith({builtIn(1, "Speakers")});
  m_library.setDefaultOutput(std::nullopt);
  m_library.setDefaultSystemOutput(std::nullopt);
  m_library.notifyDefaultOutputChanged();
  m_library.notifyDefaultSystemOutputChanged();
  // With no default to read, the handlers return before they log or queue anything.
  EXPECT_EQ(m_queue.runPending(), 0u);
  EXPECT_THAT(m_output.logs(), IsEmpty());
  EXPECT_EQ(defaultId(), 1u);
}

TEST_F(OutputDeviceMonitorTest, DefaultThatIsNotListedYetWaitsForItsCheck) {
  startWith({builtIn(1, "Speakers")});
  m_library.plug(usb(3, "Headset"));
  m_library.setDefaultOutput(3);
  m_library.notifyDefaultOutputChanged();
  m_queue.runPending();
  // Selecting an unlisted device leaves the announced default alone but clears the active flags,
  // so for now the speakers are the default without being active.
  EXPECT_EQ(defaultId(), 1u);
  EXPECT_THAT(activeFlags(), ElementsAre(false));

  m_registry.answer(0, FakeDeviceRegistry::known(true));
  EXPECT_THAT(listedIds(), ElementsAre(1u, 3u));
  // The answer lists the headset, but here its selection goes through the queue and takes effect
  // only in the next runPending().
  EXPECT_EQ(defaultId(), 1u);
  m_queue.runPending();
  EXPECT_EQ(defaultId(), 3u);
  EXPECT_THAT(activeFlags(), ElementsAre(false, true));
}

TEST_F(OutputDeviceMonitorTest, RemovingDevices) {
  struct Case {
    std::string name;
    std::uint32_t removed;
    std::uint32_t activeBefore;
    std::vector<std::string> logs;
    std::vector<std::uint32_t> listedAfter;
    std::uint32_t defaultAfter;
  };
  // When the active device goes, the first entry of the list becomes the default: removing 3
  // yields 1. Removing 1, itself the first entry, leaves 1 as the default although it is no longer
  // listed. Removing an inactive or unlisted device leaves the default untouched.
  const Case cases[] = {
      {"not active", 2, 1, {"Deleting device ID: 2"}, {1, 3}, 1},
      {"active and first",
       1,
       1,
       {"Deleting device ID: 1", "Cannot delete device, it is still an active device"},
       {2, 3},
       1},
      {"active, not first",
       3,
       3,
       {"Deleting device ID: 3", "Cannot delete device, it is still an active device"},
       {1, 2},
       1},
      {"not listed", 9, 1, {}, {1, 2, 3}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own queue, layer and monitor, hiding the fixture's idea of them. The
    // shared registry stays idle because built-in devices are not queried.
    FakeMainQueue queue;
    FakeAudioDevices library;
    OutputDeviceMonitor monitor(library, queue);
    for (std::uint32_t id : {1u, 2u, 3u}) {
      library.addDevice(builtIn(id, "Out " + std::to_string(id)));
    }
    library.setDefaultOutput(c.activeBefore);
    monitor.start(&m_registry);
    monitor.selectDefaultDevice(AudioDeviceRef{c.activeBefore});
    // selectDefaultDevice only queues its work, so the queue has to run before the case's device
    // is active.
    queue.runPending();
    int listNotifications = 0;
    int defaultNotifications = 0;
    auto listSubscription = monitor.allAudioDevices().subscribe(
        [&](const std::vector<std::shared_ptr<Device>>&) { ++listNotifications; });
    auto defaultSubscription = monitor.defaultAudioDevice().subscribe(
        [&](const std::shared_ptr<Device>&) { ++defaultNotifications; });
    m_output.clear();

    library.unplug(c.removed);

    EXPECT_EQ(debugLogs(), c.logs);
    std::vector<std::uint32_t> ids;
    for (const auto& device : monitor.allAudioDevices().get()) {
      ids.push_back(device->id());
    }
    EXPECT_EQ(ids, c.listedAfter);
    EXPECT_EQ(monitor.defaultAudioDevice().get()->id(), c.defaultAfter);
    EXPECT_TRUE(monitor.defaultAudioDevice().get()->active().get());
    // Subscribing counts as one notification. A second follows only if the list changed, and three
    // devices left means that nothing was removed.
    EXPECT_EQ(listNotifications, c.listedAfter.size() == 3 ? 1 : 2);
    // One call comes from subscribing; the second comes when the active device was removed, even
    // in the case where the default remains device 1.
    EXPECT_EQ(defaultNotifications, c.removed == c.activeBefore ? 2 : 1);
    // Removal is complete when unplug returns; nothing is left on the queue.
    EXPECT_EQ(queue.runPending(), 0u);
  }
}

TEST_F(OutputDeviceMonitorTest, RemovedActiveDeviceThatWasFirstStaysTheDefault) {
  startWith({builtIn(1, "Speakers"), builtIn(2, "Line Out")});
  const auto speakers = listed(1);
  m_library.unplug(1);
  // The default is the same object as before, still flagged active, although the list no longer
  // holds it.
  EXPECT_EQ(m_monitor.defaultAudioDevice().get(), speakers);
  EXPECT_TRUE(speakers->active().get());
  EXPECT_THAT(listedIds(), ElementsAre(2u));
}

TEST_F(OutputDeviceMonitorTest, InputOnlyDeviceIsCheckedAndListed) {
  startWith({builtIn(1, "Speakers")});
  AudioDeviceReadings microphone = usb(7, "Microphone");
  m_library.plug(microphone, /*output=*/false);
  ASSERT_EQ(m_registry.fetches.size(), 1u);
  EXPECT_EQ(m_registry.fetches[0].vendorId, "0D8C");
  // A record with id 0 makes the monitor register the device, hence the one entry in adds. With
  // the helper's usual id 7 it would count as registered already.
  m_registry.answer(0, FakeDeviceRegistry::known(false, 0));
  EXPECT_THAT(listedIds(), ElementsAre(1u, 7u));
  EXPECT_FALSE(listed(7)->active().get());
  EXPECT_EQ(m_registry.adds.size(), 1u);
  // An input-only device cannot be the default output, so listing it queues no selection.
  EXPECT_EQ(m_queue.runPending(), 0u);
}

TEST_F(OutputDeviceMonitorTest, TwoAddedDevicesJoinOneAtATimeInAnswerOrder) {
  startWith({builtIn(1, "Speakers")});
  m_library.addDevice(usb(2, "Left"));
  m_library.addDevice(usb(3, "Right"));
  std::vector<std::size_t> sizes;
  auto subscription = m_monitor.allAudioDevices().subscribe(
      [&](const std::vector<std::shared_ptr<Device>>& list) { sizes.push_back(list.size()); });

  // addDevice was silent, so this single notification reports both devices, and each gets its own
  // query.
  m_library.notifyDeviceListChanged({AudioDeviceRef{2}, AudioDeviceRef{3}}, {});
  ASSERT_EQ(m_registry.fetches.size(), 2u);
  EXPECT_EQ(m_registry.fetches[0].deviceId, "0012");
  EXPECT_EQ(m_registry.fetches[1].deviceId, "0013");
  // Answering the second query first puts device 3 ahead of device 2. The sizes show one
  // publication per device: 1 from subscribing, then 2 and 3.
  m_registry.answer(1, FakeDeviceRegistry::known(true));
  m_registry.answer(0, FakeDeviceRegistry::known(false));
  EXPECT_THAT(listedIds(), ElementsAre(1u, 3u, 2u));
  EXPECT_THAT(sizes, ElementsAre(1u, 2u, 3u));
  EXPECT_TRUE(listed(3)->allowed().get());
  EXPECT_FALSE(listed(2)->allowed().get());
}

TEST_F(OutputDeviceMonitorTest, AddedDefaultDeviceIsSelectedOnceListed) {
  startWith({builtIn(1, "Speakers")});
  m_library.addDevice(builtIn(4, "Dock"));
  m_library.setDefaultOutput(4);
  m_library.notifyDeviceListChanged({AudioDeviceRef{4}}, {});
  EXPECT_THAT(listedIds(), ElementsAre(1u, 4u));
  // Even a device that needs no query is listed first and selected later, through the queue.
  EXPECT_EQ(defaultId(), 1u);
  m_queue.runPending();
  EXPECT_EQ(defaultId(), 4u);
  EXPECT_THAT(activeFlags(), ElementsAre(false, true));
}

TEST_F(OutputDeviceMonitorTest, DeviceUnpluggedDuringItsCheckNeverJoinsTheList) {
  startWith({builtIn(1, "Speakers")});
  m_library.plug(usb(3, "Headset"));
  m_library.unplug(3);
  // The device was never listed, so its removal passes without the deletion message.
  EXPECT_THAT(m_output.logTexts(),
              ::testing::Not(::testing::Contains(::testing::HasSubstr("Deleting device ID"))));
  // The unplug cancelled this query, so the fake does not run its completion and the late approval
  // cannot bring the device back.
  m_registry.answer(0, FakeDeviceRegistry::known(true));
  EXPECT_THAT(listedIds(), ElementsAre(1u));

  // Plugged again, the same device is checked and listed anew.
  m_library.plug(usb(3, "Headset"));
  // Index 1, because the cancelled query keeps its place in fetches.
  m_registry.answer(1, FakeDeviceRegistry::known(true));
  EXPECT_THAT(listedIds(), ElementsAre(1u, 3u));
}

TEST_F(OutputDeviceMonitorTest, CompletionsAfterTheMonitorIsGoneDoNothing) {
  // The queue and layer are declared outside the inner block so that they outlive the monitor,
  // which leaves a registry query open and a selection queued.
  FakeMainQueue queue;
  FakeAudioDevices library;
  library.addDevice(usb(2, "Headset"));
  {
    OutputDeviceMonitor monitor(library, queue);
    monitor.start(&m_registry);
    monitor.selectDefaultDevice(AudioDeviceRef{2});
  }
  EXPECT_EQ(library.observer(), nullptr);
  m_registry.answer(0, FakeDeviceRegistry::known(true));
  // The queued selection is still run and counted after the monitor's destruction, so the task
  // itself must cope with the monitor being gone.
  EXPECT_EQ(queue.runPending(), 1u);
}

// Covers devices whose readings change while plugged in: m_headset holds the original object for
// identity checks, and m_announced collects the names with which the default is announced again.
class DeviceReadAnewTest : public OutputDeviceMonitorTest {
 protected:
  // The headset (2) listed, approved and the default, with the speakers (1).
  void SetUp() override {
    startWith({usb(2, "Headset"), builtIn(1, "Speakers")});
    m_headset = listed(2);
    m_subscription = m_monitor.defaultAudioDevice().subscribe(
        [this](const std::shared_ptr<Device>& device) { m_announced.push_back(device->name()); });
    // Subscribing has already recorded the current default; without this, every expectation would
    // begin with an extra entry.
    m_announced.clear();
  }

  std::shared_ptr<Device> m_headset;
  std::vector<std::string> m_announced;
  Cancellable m_subscription;
};

TEST_F(DeviceReadAnewTest, KeepsItsRecordFlagsAndRegistryAnswer) {
  AudioDeviceReadings digital = usb(2, "Headset Digital Output");
  // The same ids usb(2) had, 0D8C and 0012, so only the name differs. That alone must not lead to
  // a new query or cost the device its approval.
  digital.modelUid = "Headset:0D8C:0012";
  m_library.change(digital);

  EXPECT_EQ(listed(2), m_headset);
  EXPECT_EQ(m_headset->name(), "Headset Digital Output");
  EXPECT_TRUE(m_headset->allowed().get());
  EXPECT_TRUE(m_headset->active().get());
  EXPECT_THAT(listedIds(), ElementsAre(1u, 2u));
  EXPECT_TRUE(m_registry.fetches.empty());
  // The default is still the same object, yet it is announced again so that subscribers learn the
  // new name.
  EXPECT_THAT(m_announced, ElementsAre("Headset Digital Output"));
  EXPECT_THAT(m_output.logs(), IsEmpty());
}

TEST_F(DeviceReadAnewTest, NewIdsAreCheckedAgainAndTheDefaultAnnouncedOnceAnswered) {
  AudioDeviceReadings other = usb(2, "Headset");
  other.modelUid = "Headset:0D8C:0099";
  m_library.change(other);
  // The approval belonged to the old ids and is dropped at once, before the registry has been
  // asked about the new ones. Subscribers hear of the default only when the answer is in.
  EXPECT_FALSE(m_headset->allowed().get());
  ASSERT_EQ(m_registry.fetches.size(), 1u);
  EXPECT_EQ(m_registry.fetches[0].deviceId, "0099");
  EXPECT_THAT(m_announced, IsEmpty());

  m_registry.answer(0, FakeDeviceRegistry::known(true));
  EXPECT_TRUE(m_headset->allowed().get());
  EXPECT_THAT(m_announced, ElementsAre("Headset"));
  EXPECT_EQ(listed(2), m_headset);
}

TEST_F(DeviceReadAnewTest, AnswerForIdsThatChangedMeanwhileIsNotTaken) {
  m_library.plug(usb(3, "Dongle"));
  // The device changes while its first query is open, so there are two queries for it: index 0 for
  // device id 0013 and index 1 for 0099.
  const auto dongleAnswer = m_registry.fetches.size() - 1;
  AudioDeviceReadings other = usb(3, "Dongle");
  other.modelUid = "Dongle:0D8C:0099";
  m_library.change(other);
  const auto newAnswer = m_registry.fetches.size() - 1;
  ASSERT_NE(dongleAnswer, newAnswer);

  // An approval for 0013 must not pass to a device that now reports 0099: it may be listed, but
  // not allowed.
  m_registry.answer(dongleAnswer, FakeDeviceRegistry::known(true));
  ASSERT_TRUE(listed(3));
  EXPECT_FALSE(listed(3)->allowed().get());
  m_registry.answer(newAnswer, FakeDeviceRegistry::known(false, 0));
  EXPECT_FALSE(listed(3)->allowed().get());
  ASSERT_EQ(m_registry.adds.size(), 1u);
  // The registration carries the ids the device has now, not those it was plugged in with.
  EXPECT_EQ(m_registry.adds[0].record.deviceId, "0099");
}

// A query that got no answer is asked again after the service's next 2xx reply, once at a
// time; one the registry answered is not. The default device's new state reaches subscribers
// as a new default.
TEST_F(OutputDeviceMonitorTest, UnansweredQueriesAreAskedAgainWhenTheServiceAnswers) {
  m_library.addDevice(usb(2, "Headset"));
  m_library.addDevice(usb(3, "Dongle"));
  m_library.setDefaultOutput(2);
  m_library.setDefaultSystemOutput(2);
  m_monitor.start(&m_registry);
  // The headset's query fails, while the dongle's gets an answer that holds no record. Both
  // devices end up not allowed, but only the headset still has an open question.
  m_registry.answer(0, FakeDeviceRegistry::failure(FailureKind::transport));
  m_registry.answer(1, FakeDeviceRegistry::noRecord());
  ASSERT_EQ(defaultId(), 2u);
  std::vector<bool> announced;
  auto subscription = m_monitor.defaultAudioDevice().subscribe(
      [&](const std::shared_ptr<Device>& device) { announced.push_back(device->allowed().get()); });

  m_registry.succeeded.send();
  ASSERT_EQ(m_registry.fetches.size(), 3u);
  EXPECT_EQ(m_registry.fetches[2].deviceId, "0012");
  // The repeated query is still open, so a second success signal must not start another one.
  m_registry.succeeded.send();
  EXPECT_EQ(m_registry.fetches.size(), 3u) << "asked twice at once";
  m_registry.answer(2, FakeDeviceRegistry::known(true));
  EXPECT_TRUE(listed(2)->allowed().get());
  EXPECT_FALSE(listed(3)->allowed().get());
  // The false comes from subscribing, the true from the late answer.
  EXPECT_THAT(announced, ElementsAre(false, true));

  // Both devices have had their answers by now, so further signals cause no more queries.
  m_registry.succeeded.send();
  EXPECT_EQ(m_registry.fetches.size(), 3u);
}

// Unplugged while the registry is asked, at its first check or when asked again, a device's
// query is cancelled: no connection stays open for a device that is gone. The registry drops a
// cancelled query's completion, and the hold on the device it carries, while it is cancelled:
// the monitor itself must keep the device alive through the unplug.
TEST_F(OutputDeviceMonitorTest, UnpluggingADeviceCancelsItsQuery) {
  startWith({builtIn(1, "Speakers")});
  m_library.plug(usb(3, "Headset"));
  m_library.unplug(3);
  ASSERT_EQ(m_registry.fetches.size(), 1u);
  EXPECT_TRUE(*m_registry.fetches[0].cancelled);

  m_library.plug(usb(4, "Dongle"));
  // The failure lists the dongle as not allowed, and the success signal below asks for it again as
  // index 2. Unplugging it then has to cancel that repeated query and also take the device off the
  // list.
  m_registry.answer(1, FakeDeviceRegistry::failure(FailureKind::transport));
  m_registry.succeeded.send();
  ASSERT_EQ(m_registry.fetches.size(), 3u);
  m_library.unplug(4);
  EXPECT_TRUE(*m_registry.fetches[2].cancelled);
  EXPECT_THAT(listedIds(), ElementsAre(1u));
}

}  // namespace
}  // namespace proctor
