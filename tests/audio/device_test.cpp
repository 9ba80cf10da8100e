// The device record: readings, transport kinds, display names and vendor/product ids.
#include "audio/device.h"

#include <atomic>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

#include "support/captured_output.h"

namespace proctor {
namespace {

using testing::CapturedOutput;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds devices from hand-made readings and checks what the constructor derives from them:
// description, transport kind, vendor and device ids, manufacturer and web name. No registry is
// needed, so the devices get a null one. The transport decides how the model text is read: colon
// fields for USB, two hexadecimal numbers for classic Bluetooth, and no ids for the rest. The last
// tests cover regexCaptures on its own, including its result for text that does not match and for
// a broken pattern.
AudioDeviceReadings readings(std::string name,
                             std::optional<std::uint32_t> transport,
                             std::string model,
                             std::string manufacturer = "Acme") {
  return {.objectId = 42,
          .uid = "uid-" + name,
          .name = name,
          .transportCode = transport,
          .manufacturer = std::move(manufacturer),
          .modelUid = std::move(model)};
}

TEST(DeviceTransportTest, EveryCodeHasItsKindAndDisplayText) {
  struct Case {
    std::uint32_t code;
    DeviceTransport kind;
    std::string_view text;
  };
  const Case cases[] = {
      {kTransportUnknown, DeviceTransport::unrecognised, "Unknown"},
      {transportCode("xxxx"), DeviceTransport::unrecognised, "Unknown"},
      {kTransportBuiltIn, DeviceTransport::builtIn, "Built-In"},
      {kTransportAggregate, DeviceTransport::aggregate, "Aggregate"},
      {kTransportVirtual, DeviceTransport::virtualDevice, "Virtual"},
      {kTransportPci, DeviceTransport::pci, "PCI"},
      {kTransportUsb, DeviceTransport::usb, "USB"},
      {kTransportFireWire, DeviceTransport::fireWire, "FireWire"},
      {kTransportBluetooth, DeviceTransport::bluetooth, "Bluetooth"},
      {kTransportBluetoothLe, DeviceTransport::bluetoothLe, "Bluetooth LE"},
      {kTransportHdmi, DeviceTransport::hdmi, "HDMI"},
      {kTransportDisplayPort, DeviceTransport::displayPort, "DisplayPort"},
      {kTransportAirPlay, DeviceTransport::airPlay, "AirPlay"},
      {kTransportAvb, DeviceTransport::avb, "AVB"},
      {kTransportThunderbolt, DeviceTransport::thunderbolt, "Thunderbolt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(deviceTransportFromCode(c.code), c.kind);
    EXPECT_EQ(displayText(c.kind), c.text);
    // The display text reaches the web name of a device without identifiers.
    const Device device(nullptr, readings("Speaker", c.code, ""));
    EXPECT_EQ(device.deviceWebName(), "Speaker (" + std::string(c.text) + ")");
  }
}

// A default-made device has an empty web name, not " (Unknown)" as one built from readings without
// a transport would get.
TEST(DeviceTest, PlaceholderHasEveryFieldAtItsDefault) {
  const Device device;
  EXPECT_EQ(device.id(), 0u);
  EXPECT_EQ(device.uid(), "");
  EXPECT_EQ(device.name(), "");
  EXPECT_EQ(device.description(), "");
  EXPECT_FALSE(device.transportType().has_value());
  EXPECT_EQ(device.manufacturer(), "");
  EXPECT_EQ(device.model(), "");
  EXPECT_EQ(device.vendorId(), "");
  EXPECT_EQ(device.deviceId(), "");
  EXPECT_EQ(device.deviceWebName(), "");
  EXPECT_FALSE(device.active().get());
  EXPECT_FALSE(device.allowed().get());
}

TEST(DeviceTest, TakesItsReadingsAndDerivesDescriptionAndActive) {
  AudioDeviceReadings input = readings("Speakers", kTransportBuiltIn, "Model X", "Maker");
  input.objectId = 7;
  input.isDefaultSystemOutput = true;
  const Device device(nullptr, input);
  EXPECT_EQ(device.id(), 7u);
  EXPECT_EQ(device.uid(), "uid-Speakers");
  EXPECT_EQ(device.name(), "Speakers");
  EXPECT_EQ(device.description(), "Speakers (7)");
  EXPECT_EQ(device.transportType(), DeviceTransport::builtIn);
  EXPECT_EQ(device.manufacturer(), "Maker");
  EXPECT_EQ(device.model(), "Model X");
  EXPECT_EQ(device.deviceWebName(), "Speakers (Built-In)");
  EXPECT_TRUE(device.active().get());
  EXPECT_FALSE(device.allowed().get());

  // Readings that are absent come out as empty strings, so callers cannot tell them from readings
  // that were empty.
  input.isDefaultSystemOutput = false;
  input.uid.reset();
  input.manufacturer.reset();
  input.modelUid.reset();
  const Device other(nullptr, input);
  EXPECT_FALSE(other.active().get());
  EXPECT_EQ(other.uid(), "");
  EXPECT_EQ(other.manufacturer(), "");
  EXPECT_EQ(other.model(), "");
}

// No transport is not the same as an unrecognised one: transportType() stays empty here, though
// both are shown as "Unknown". The model has the USB form, but without the USB transport it is not
// searched for ids.
TEST(DeviceTest, DeviceWithoutTransportKindIsNamedUnknown) {
  const Device device(nullptr, readings("Mystery", std::nullopt, "Mystery:0D8C:0014"));
  EXPECT_FALSE(device.transportType().has_value());
  EXPECT_EQ(device.deviceWebName(), "Mystery (Unknown)");
  EXPECT_EQ(device.vendorId(), "");
  EXPECT_EQ(device.deviceId(), "");
}

// Two colons are required, so "Headset:0D8C" gives no ids at all. With more than two, the extra
// ones stay in the leading part: "Pro:Headset:0D8C:0014" still ends in 0D8C and 0014. One id is
// enough for the web name to show the pair, as "::aBcD" does with an empty vendor.
TEST(DeviceTest, UsbIdsComeFromTheLastTwoColonFields) {
  struct Case {
    std::string model;
    std::string vendorId, deviceId, webName;
  };
  const Case cases[] = {
      {"Headset:0D8C:0014", "0D8C", "0014", "Headset (0d8c:0014)"},
      {"Pro:Headset:0D8C:0014", "0D8C", "0014", "Headset (0d8c:0014)"},
      {"Headset:0D8C", "", "", "Headset (USB)"},
      {"Headset", "", "", "Headset (USB)"},
      {"", "", "", "Headset (USB)"},
      // The ids keep the model's letter case; only the web name lowers it.
      {"::aBcD", "", "aBcD", "Headset (:abcd)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const Device device(nullptr, readings("Headset", kTransportUsb, c.model));
    EXPECT_EQ(device.vendorId(), c.vendorId);
    EXPECT_EQ(device.deviceId(), c.deviceId);
    EXPECT_EQ(device.deviceWebName(), c.webName);
    EXPECT_EQ(device.manufacturer(), "Acme");
  }
}

// Each half is read as a hexadecimal number and padded to four digits, so 4c becomes 004c. A
// manufacturer that is merely the vendor number again is blanked; the comparison is by value, so
// "4C" and "004c" both match 4c while "4D" stays. A vendor of ffff counts as none, yet a
// manufacturer of "FFFF" is still blanked. A product of 0 is no id, but a vendor of 0 is kept as
// 0000.
TEST(DeviceTest, BluetoothIdsPutTheProductFirst) {
  struct Case {
    std::string model, manufacturer;
    std::string vendorId, deviceId, manufacturerAfter;
  };
  // In the last two rows 10000000000000000 is 2^64, one more than 64 bits can hold, and gives no
  // id; ffffffffffffffff just fits and keeps all its digits, as padding never shortens.
  const Case cases[] = {
      {"8223 4c", "Apple", "004c", "8223", "Apple"},
      {"8223 4c", "4C", "004c", "8223", ""},
      {"8223 4c", "004c", "004c", "8223", ""},
      {"8223 4c", "4D", "004c", "8223", "4D"},
      {"8223 ffff", "FFFF", "", "8223", ""},
      {"8223 FFFF", "Acme", "", "8223", "Acme"},
      {"0 4c", "Acme", "004c", "", "Acme"},
      {"0000 4c", "Acme", "004c", "", "Acme"},
      {"82234c", "4C", "", "", "4C"},
      {"", "Acme", "", "", "Acme"},
      // Splits at the last blank; anything but plain hexadecimal is no id.
      {"Pro 8223 4c", "Acme", "004c", "", "Acme"},
      {"8223 0x4c", "Acme", "", "8223", "Acme"},
      {"8223 +4c", "Acme", "004c", "8223", "Acme"},
      {"-0 -0", "Acme", "0000", "", "Acme"},
      {"-1 -1", "Acme", "", "", "Acme"},
      {"8223\t4c", "Acme", "004c", "8223", "Acme"},
      {"1 10000000000000000", "Acme", "", "0001", "Acme"},
      {"1 ffffffffffffffff", "Acme", "ffffffffffffffff", "0001", "Acme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " / " + c.manufacturer);
    const Device device(nullptr, readings("AirPods", kTransportBluetooth, c.model, c.manufacturer));
    EXPECT_EQ(device.vendorId(), c.vendorId);
    EXPECT_EQ(device.deviceId(), c.deviceId);
    EXPECT_EQ(device.manufacturer(), c.manufacturerAfter);
    EXPECT_EQ(device.deviceWebName(), "AirPods (Bluetooth)");
  }
}

// Each transport is tried with a model in the USB form and one in the Bluetooth form, so neither
// parser may run for it. Bluetooth LE is among them: its manufacturer "4C" stays, where classic
// Bluetooth would blank it.
TEST(DeviceTest, OnlyUsbAndClassicBluetoothGetIds) {
  for (const std::uint32_t code : {kTransportBluetoothLe, kTransportBuiltIn, kTransportHdmi,
                                   kTransportPci, kTransportVirtual, kTransportThunderbolt}) {
    const Device colon(nullptr, readings("Out", code, "Out:0D8C:0014"));
    const Device blank(nullptr, readings("Out", code, "8223 4c", "4C"));
    for (const Device* device : {&colon, &blank}) {
      EXPECT_EQ(device->vendorId(), "");
      EXPECT_EQ(device->deviceId(), "");
      EXPECT_EQ(device->deviceWebName(),
                "Out (" + std::string(displayText(deviceTransportFromCode(code))) + ")");
    }
    EXPECT_EQ(blank.manufacturer(), "4C");
  }
}

// One thread reads both flags while the other sets them, so the accesses overlap.
TEST(DeviceTest, ActiveAndAllowedAreReadableFromAnotherThread) {
  Device device(nullptr, readings("Speakers", kTransportBuiltIn, ""));
  std::atomic<bool> stop = false;
  std::thread reader([&] {
    int seen = 0;
    while (!stop.load()) {
      seen += device.active().get() ? 1 : 0;
      seen += device.allowed().get() ? 1 : 0;
    }
    // Holds for every interleaving; the count gives the reads a use and is not a result in itself.
    EXPECT_GE(seen, 0);
  });
  for (int i = 0; i < 2000; ++i) {
    device.active().set(i % 2 == 0);
    device.allowed().set(i % 3 == 0);
  }
  // Must come before the join, since the reader loops until it sees the flag.
  stop = true;
  reader.join();
  // The last round has i = 1999, which is odd, so active was last set to false.
  EXPECT_FALSE(device.active().get());
}

// The first element is the whole match and the groups follow in order. Leading groups are greedy,
// so "a:b:c:d" splits into "a:b", "c" and "d", which is what makes the USB ids the last two
// fields. A group that took no part still has its place as an empty string, so positions stay
// fixed.
TEST(RegexCapturesTest, ReturnsTheFirstMatchAndItsGroups) {
  EXPECT_THAT(regexCaptures("(.*):(.*):(.*)", "a:b:c:d"), ElementsAre("a:b:c:d", "a:b", "c", "d"));
  EXPECT_THAT(regexCaptures("(.*)\\s(.*)", "8223 4c"), ElementsAre("8223 4c", "8223", "4c"));
  EXPECT_THAT(regexCaptures("([0-9]+)", "ab 12 34"), ElementsAre("12", "12"));
  EXPECT_THAT(regexCaptures("(x)|(y)", "y"), ElementsAre("y", "", "y"));
  EXPECT_THAT(regexCaptures("a(b)?", "a"), ElementsAre("a", ""));
  EXPECT_THAT(regexCaptures("(.*):(.*)", "ü:é"), ElementsAre("ü:é", "ü", "é"));
}

TEST(RegexCapturesTest, MatchesCaseSensitivelyAndDotStopsAtLineEnds) {
  EXPECT_THAT(regexCaptures("abc", "ABC"), IsEmpty());
  EXPECT_THAT(regexCaptures("(.*):(.*):(.*)", "a:b\nc"), IsEmpty());
  // The anchor matches at the start of the text only, not after a line break within it.
  EXPECT_THAT(regexCaptures("^b", "a\nb"), IsEmpty());
  EXPECT_THAT(regexCaptures("x", ""), IsEmpty());
}

TEST(RegexCapturesTest, InvalidPatternIsLoggedWithTheEnginesError) {
  CapturedOutput output;
  // The result is empty just as for text that does not match; only the log line tells a broken
  // pattern apart.
  EXPECT_THAT(regexCaptures("(unclosed", "unclosed"), IsEmpty());
  const auto logs = output.logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, "error");
  EXPECT_THAT(logs[0].message, ::testing::StartsWith("Invalid regex: U_REGEX_MISMATCHED_PAREN"));
}

}  // namespace
}  // namespace proctor
