// The authorization check: registry query, the allowed flag, registration and hand-back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/device.h"
#include "audio/fake_device_registry.h"
#include "support/captured_output.h"
#include "support/failure_text.h"

namespace proctor {
namespace {

using testing::CapturedOutput;
using testing::failureKind;
using testing::FakeDeviceRegistry;
using testing::LogLine;

// Runs the device check against a fake registry that records each query and registration and
// leaves it pending until the test answers it. That lets a test look at the allowed flag and the
// hand-back both before and after the answer. Checks that end inside the call use a plain Device,
// while those that wait for an answer use one owned by a shared_ptr. The fixture counts hand-backs
// and keeps their outcomes.
AudioDeviceReadings usbHeadset() {
  return {.objectId = 3,
          .name = "Headset",
          .transportCode = kTransportUsb,
          .manufacturer = "Acme",
          .modelUid = "Headset:0D8C:0014"};
}

// The model holds the product before the vendor, unlike the USB one: "8223 4c" gives device id
// 8223 and vendor id 004c, padded to four digits.
AudioDeviceReadings bluetoothHeadphones() {
  return {.objectId = 4,
          .name = "AirPods",
          .transportCode = kTransportBluetooth,
          .manufacturer = "Apple",
          .modelUid = "8223 4c"};
}

class DeviceCheckTest : public ::testing::Test {
 protected:
  CapturedOutput m_output;
  FakeDeviceRegistry m_registry;
  int m_handedBack = 0;
  std::vector<std::optional<FailureKind>> m_failures;
  // Appends one entry per hand-back, with nullopt standing for success, so a test can tell a
  // successful check from one that never ended. The completion captures the fixture and must not
  // be called after it is gone.
  Completion<void> handBack() {
    return [this](const Result<void>& checked) {
      ++m_handedBack;
      m_failures.push_back(failureKind(checked));
    };
  }
};

// A built-in device has no ids to ask about, so its check succeeds at once and leaves the device
// not allowed. The missing ids are noticed before the missing registry: the null pass logs the
// same two lines and no error.
TEST_F(DeviceCheckTest, DeviceWithoutIdsIsHandedBackInsideTheCall) {
  const AudioDeviceReadings speakers{.name = "Speakers", .transportCode = kTransportBuiltIn};
  // The casts give both list elements one type; without them the type of the braced list could not
  // be deduced.
  for (DeviceRegistryClient* rules : {static_cast<DeviceRegistryClient*>(&m_registry),
                                      static_cast<DeviceRegistryClient*>(nullptr)}) {
    m_output.clear();
    m_failures.clear();
    Device device(rules, speakers);
    device.checkAllowed(handBack());
    EXPECT_THAT(m_failures, ::testing::ElementsAre(std::nullopt));
    EXPECT_FALSE(device.allowed().get());
    EXPECT_THAT(m_output.logs(),
                ::testing::ElementsAre(LogLine{"Checking if device Speakers is allowed!", "info"},
                                       LogLine{"Device without VID or DID", "debug"}));
  }
  EXPECT_TRUE(m_registry.fetches.empty());
}

// Whatever the registry said, the check ends with success once it answered; a query that got
// no answer waits to be asked again, one whose reply does not decode does not.
TEST_F(DeviceCheckTest, RegistryAnswerSetsAllowedThenHandsBack) {
  // `answer` has two layers: a failed Result means the query itself failed, while a successful one
  // holding nullopt means the registry has no record. `unanswered` is the expected
  // awaitsRegistryAnswer().
  struct Case {
    std::string name;
    Result<std::optional<DeviceRegistryEntry>> answer;
    bool allowed;
    bool registers;
    bool unanswered;
  };
  // An absent id differs from an id of 0: this record is taken as it is, while id 0 marks the
  // device as unknown and makes the check register it.
  DeviceRegistryEntry withoutId;
  withoutId.approved = true;
  const Case cases[] = {
      {"approved, known", FakeDeviceRegistry::known(true), true, false, false},
      {"refused, known", FakeDeviceRegistry::known(false), false, false, false},
      {"unknown", FakeDeviceRegistry::known(false, 0), false, true, false},
      {"unknown but approved", FakeDeviceRegistry::known(true, 0), true, true, false},
      {"no id", std::optional<DeviceRegistryEntry>(withoutId), true, false, false},
      {"no record", FakeDeviceRegistry::noRecord(), false, false, false},
      {"not sent", FakeDeviceRegistry::failure(FailureKind::notSent), false, false, true},
      {"transport", FakeDeviceRegistry::failure(FailureKind::transport), false, false, true},
      {"status", FakeDeviceRegistry::failure(FailureKind::status), false, false, true},
      {"reply does not decode", FakeDeviceRegistry::failure(FailureKind::decode), false, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDeviceRegistry registry;
    m_handedBack = 0;
    auto device = std::make_shared<Device>(&registry, usbHeadset());
    // Starts at true so that the lowering at the start of the check is visible as a change.
    device->allowed().set(true);
    std::vector<bool> allowedSeen;
    // The subscriber is given the current value on subscribing, which is why the expected sequence
    // begins with true.
    auto subscription =
        device->allowed().subscribe([&](const bool& allowed) { allowedSeen.push_back(allowed); });
    device->checkAllowed([&](const Result<void>& checked) {
      ++m_handedBack;
      EXPECT_TRUE(checked.ok());
      EXPECT_EQ(device->allowed().get(), c.allowed);
    });

    ASSERT_EQ(registry.fetches.size(), 1u);
    EXPECT_EQ(registry.fetches[0].vendorId, "0D8C");
    EXPECT_EQ(registry.fetches[0].deviceId, "0014");
    // The query is still pending: nothing has been handed back, and the device already counts as
    // not allowed, whatever it was before.
    EXPECT_EQ(m_handedBack, 0);
    EXPECT_FALSE(device->allowed().get());

    registry.answer(0, c.answer);
    EXPECT_EQ(m_handedBack, 1);
    EXPECT_EQ(device->allowed().get(), c.allowed);
    // Lowered first, then the registry's value (only when it answered with a record).
    std::vector<bool> expectedSeen = {true, false};
    // The first test is for a successful Result, the second for a record inside it. A refusal
    // therefore expects true, false, false, since setting the same value again still notifies,
    // while a failure or a missing record stops at true, false.
    if (c.answer && c.answer.value()) {
      expectedSeen.push_back(c.allowed);
    }
    EXPECT_EQ(allowedSeen, expectedSeen);
    EXPECT_EQ(registry.adds.size(), c.registers ? 1u : 0u);
    EXPECT_EQ(device->awaitsRegistryAnswer(), c.unanswered);
  }
}

// The web name sent to the registry is not Device::deviceWebName(): it has no blank before the
// parenthesis and keeps the letter case of the ids, so "Headset(0D8C:0014)" here against "Headset
// (0d8c:0014)" there.
TEST_F(DeviceCheckTest, UnknownDevicesRegisterWithTheServicesRecord) {
  struct Case {
    AudioDeviceReadings readings;
    DeviceRegistryEntry expected;
  };
  DeviceRegistryEntry usb;
  usb.brand = "Acme";
  usb.model = "Headset:0D8C:0014";
  usb.vendorId = "0D8C";
  usb.deviceId = "0014";
  usb.deviceType = "USB";
  usb.deviceWebName = "Headset(0D8C:0014)";
  usb.machineIdentification = "MacOSX";
  DeviceRegistryEntry bluetooth;
  bluetooth.brand = "Apple";
  bluetooth.model = "8223 4c";
  bluetooth.vendorId = "004c";
  bluetooth.deviceId = "8223";
  bluetooth.deviceType = "Bluetooth";
  bluetooth.deviceWebName = "AirPods(bluetooth)";
  bluetooth.machineIdentification = "MacOSX";
  for (const auto& c : {Case{usbHeadset(), usb}, Case{bluetoothHeadphones(), bluetooth}}) {
    SCOPED_TRACE(c.readings.name);
    FakeDeviceRegistry registry;
    auto device = std::make_shared<Device>(&registry, c.readings);
    device->checkAllowed(handBack());
    registry.answer(0, FakeDeviceRegistry::known(false, 0));
    ASSERT_EQ(registry.adds.size(), 1u);
    EXPECT_EQ(registry.adds[0].record, c.expected);
    // The registry's answer carried id 0, which must not be copied into the new record.
    EXPECT_FALSE(registry.adds[0].record.id.has_value());
  }
}

// A registration that was not sent logs nothing here: what ended it was logged where it
// happened.
TEST_F(DeviceCheckTest, RegistrationOutcomeIsOnlyLogged) {
  auto device = std::make_shared<Device>(&m_registry, usbHeadset());
  device->checkAllowed(handBack());
  // Approved but with id 0: the device is allowed and registered as well, so the test can see that
  // a failed registration does not take the permission back.
  m_registry.answer(0, FakeDeviceRegistry::known(true, 0));
  EXPECT_EQ(m_handedBack, 1);
  ASSERT_EQ(m_registry.adds.size(), 1u);
  m_output.clear();
  for (const FailureKind kind :
       {FailureKind::transport, FailureKind::status, FailureKind::notSent}) {
    // Calls the one stored completion again for each outcome. With the success below that makes
    // four outcomes but three log lines, as notSent adds none.
    m_registry.adds[0].completion(Failure{kind, "failed"});
  }
  m_registry.adds[0].completion(Result<void>());
  EXPECT_THAT(m_output.logs(), ::testing::ElementsAre(LogLine{"Error adding device true", "error"},
                                                      LogLine{"Error adding device true", "error"},
                                                      LogLine{"Device added", "debug"}));
  EXPECT_TRUE(device->allowed().get());
  EXPECT_EQ(m_handedBack, 1);
}

// With ids but nobody to ask, the check fails inside the call and leaves the flag alone: it stays
// true here, whereas a check that sends its query lowers it first.
TEST_F(DeviceCheckTest, DeviceWithIdsButNoRegistryEndsItsCheckAsNotSent) {
  Device device(nullptr, usbHeadset());
  device.allowed().set(true);
  m_output.clear();
  device.checkAllowed(handBack());
  EXPECT_THAT(m_failures, ::testing::ElementsAre(FailureKind::notSent));
  EXPECT_TRUE(device.allowed().get());
  EXPECT_THAT(m_output.logs(),
              ::testing::ElementsAre(LogLine{"Checking if device Headset is allowed!", "info"},
                                     LogLine{"Error: empty rules", "error"}));
}

// The pending query keeps the device alive after its last outside holder is gone, so the answer
// still finds it. A null completion is accepted too.
TEST_F(DeviceCheckTest, SharedDeviceOutlivesItsHoldersUntilTheAnswer) {
  std::weak_ptr<Device> weak;
  {
    auto device = std::make_shared<Device>(&m_registry, usbHeadset());
    weak = device;
    device->checkAllowed(nullptr);
  }
  EXPECT_FALSE(weak.expired());
  m_registry.answer(0, FakeDeviceRegistry::known(true));
  // The answered query stays in the fake's list together with its completion, so the list is
  // emptied before the device is expected to be gone.
  m_registry.fetches.clear();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace proctor
