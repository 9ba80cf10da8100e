// Readings of sinks and sources from the property sets real sound servers report.
#include "platform/linux/pulse_readings/pulse_device_readings.h"

#include <functional>
#include <gtest/gtest.h>

#include "audio/device.h"

namespace proctor {
namespace {

// Feeds hand-written property sets to the code that turns a sink or source into audio device
// readings and compares the results field by field. The id parser is checked first, because model
// ids in the later tests are built from the hexadecimal vendor and product ids it accepts. The
// main table then runs in two stages: facts become readings, and the readings become a Device
// whose ids and web name must match as well. The remaining tests build small fact sets by hand for
// rules the table does not isolate: which property map wins, incomplete ids, line breaks in
// product names and placeholder sink names.
TEST(PulseHardwareIdTest, AcceptsEveryFormServersWrite) {
  struct Case {
    std::string_view text;
    // Empty means the text must be refused as a whole. "12g4" is not read as 0x12 up to the bad
    // digit.
    std::optional<std::uint32_t> id;
  };
  // The text is read as hexadecimal with or without a 0x prefix, and a bus name before a colon is
  // skipped, so "usb:046d" gives 0x046d. Eight digits fill 32 bits, which makes "ffffffff" the
  // largest id; nine digits are refused rather than truncated. A prefix with no digits after it is
  // no id either.
  const Case cases[] = {
      {"0b0e", 0x0b0e},         {"0x0b0e", 0x0b0e},     {"0X0B0E", 0x0b0e},
      {"bluetooth:004c", 0x4c}, {"usb:046d", 0x046d},   {"a", 0xa},
      {"ffffffff", 0xffffffff}, {"", std::nullopt},     {"0x", std::nullopt},
      {"usb:", std::nullopt},   {"12g4", std::nullopt}, {"123456789", std::nullopt},
      {" 0b0e", std::nullopt},  {"-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsePulseHardwareId(c.text), c.id);
  }
}

// Rows are initialised by position, so a field that is moved or inserted here shifts the meaning
// of every row below. The optionals are compared with the readings, the plain strings with the
// Device built from them.
struct ReadingsCase {
  std::string label;
  PulseDeviceFacts facts;
  // No value and kTransportUnknown are different results. A set with only device.class "sound"
  // expects kTransportUnknown, while one without bus, class or form factor expects no code at all,
  // though both end in "(Unknown)" in the web name.
  std::optional<std::uint32_t> transport;
  std::optional<std::string> manufacturer;
  // Two shapes occur. Most rows expect name, vendor and product joined by colons with upper-case
  // ids, such as "Logitech USB Headset:046D:0A44". Bluetooth rows with ids expect the product
  // first, in lower case and without a name: "200e 004c".
  std::optional<std::string> model;
  // What the device record derives from those readings.
  std::string vendorId, deviceId, webName;
};

// `facts` with `change` made to them.
PulseDeviceFacts changed(PulseDeviceFacts facts,
                         const std::function<void(PulseDeviceFacts&)>& change) {
  // The facts were taken by value, so the edit touches a copy and the base sets shared by several
  // rows stay as they were.
  change(facts);
  return facts;
}

// Rows that differ from a base set in a few keys are made with changed(), so the edited keys show
// what must cause the different result.
std::vector<ReadingsCase> readingsCases() {
  // Here the sink itself carries the bus and ids, written without a 0x prefix. The Thunderbolt row
  // starts from this set too, so an edit here changes both results.
  const PulseDeviceFacts usbPulse{
      .name = "alsa_output.usb-C-Media_Electronics_Inc._USB_Audio_Device-00.analog-stereo",
      .description = "Audio Adapter (Unitek Y-247A) Analog Stereo",
      .properties = {{"alsa.card_name", "USB Audio Device"},
                     {"device.api", "alsa"},
                     {"device.bus", "usb"},
                     {"device.bus_path", "pci-0000:00:14.0-usb-0:2:1.0"},
                     {"device.class", "sound"},
                     {"device.description", "Audio Adapter (Unitek Y-247A) Analog Stereo"},
                     {"device.form_factor", "headset"},
                     {"device.product.id", "0014"},
                     {"device.product.name", "Audio Adapter (Unitek Y-247A)"},
                     {"device.profile.name", "analog-stereo"},
                     {"device.serial", "C-Media_Electronics_Inc._USB_Audio_Device"},
                     {"device.vendor.id", "0d8c"},
                     {"device.vendor.name", "C-Media Electronics, Inc."},
                     {"sysfs.path",
                      "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/sound/card1"}},
      .driver = "module-alsa-card.c",
      .activePort = "analog-output-speaker",
      .ports = {"analog-output-speaker", "analog-output-headphones"}};
  // The bus, ids and vendor name appear only in the card's properties, so this set gives the
  // expected model "200e 004c" only if the card is consulted. The vendor id also has the
  // "bluetooth:" form that the parser has to strip.
  const PulseDeviceFacts bluetoothPipeWire{
      .name = "bluez_output.F0_B3_EC_11_22_33.1",
      .description = "AirPods Pro",
      .properties = {{"api.bluez5.address", "F0:B3:EC:11:22:33"},
                     {"api.bluez5.codec", "aac"},
                     {"api.bluez5.profile", "a2dp-sink"},
                     {"device.api", "bluez5"},
                     {"media.class", "Audio/Sink"}},
      .cardProperties = {{"api.bluez5.class", "0x240418"},
                         {"device.bus", "bluetooth"},
                         {"device.form_factor", "headphone"},
                         {"device.product.id", "0x200e"},
                         {"device.vendor.id", "bluetooth:004c"},
                         {"device.vendor.name", "Apple"}},
      .driver = "PipeWire",
      .activeProfile = "a2dp-sink"};
  // The "internal" form factor is what separates this set from a plug-in card: the bus is "pci" in
  // both.
  const PulseDeviceFacts onboard{.name = "alsa_output.pci-0000_00_1f.3.analog-stereo",
                                 .description = "Built-in Audio Analog Stereo",
                                 .properties = {{"device.bus", "pci"},
                                                {"device.class", "sound"},
                                                {"device.form_factor", "internal"},
                                                {"device.product.id", "a348"},
                                                {"device.product.name", "Cannon Lake PCH cAVS"},
                                                {"device.profile.name", "analog-stereo"},
                                                {"device.vendor.id", "8086"},
                                                {"device.vendor.name", "Intel Corporation"}},
                                 .driver = "module-alsa-card.c",
                                 .activePort = "analog-output-speaker"};
  const PulseDeviceFacts addOnCard = changed(onboard, [](PulseDeviceFacts& facts) {
    // Without the form factor the same PCI device must be reported as kTransportPci instead of
    // kTransportBuiltIn.
    facts.properties.erase("device.form_factor");
    // Only the web name follows the description. The model keeps "Cannon Lake PCH cAVS" because
    // device.product.name is still set.
    facts.description = "Sound Blaster";
  });
  // Shared by the rows derived from the onboard set; a348 appears in upper case. Those rows still
  // expect empty vendor and device ids, so a model holding both ids does not by itself make the
  // Device report them.
  constexpr auto kIntelModel = "Cannon Lake PCH cAVS:8086:A348";

  // Vendor and device ids are expected only in the USB rows and the classic Bluetooth row that has
  // ids. The Bluetooth LE, FireWire and Thunderbolt rows have a model with ids and still expect
  // empty strings.
  return {
      {"USB, PulseAudio", usbPulse, kTransportUsb, "C-Media Electronics, Inc.",
       "Audio Adapter (Unitek Y-247A):0D8C:0014", "0D8C", "0014",
       "Audio Adapter (Unitek Y-247A) Analog Stereo (0d8c:0014)"},
      // PipeWire: the udev keys sit on the card, ids with a 0x prefix.
      {"USB, PipeWire card",
       {.name = "alsa_output.usb-Logitech_USB_Headset-00.analog-stereo",
        .description = "Logitech USB Headset Analog Stereo",
        .properties = {{"alsa.card", "2"},
                       {"api.alsa.path", "front:2"},
                       {"device.api", "alsa"},
                       {"device.class", "sound"},
                       {"device.profile.name", "analog-stereo"},
                       {"media.class", "Audio/Sink"},
                       {"object.serial", "58"}},
        .cardProperties = {{"device.bus", "usb"},
                           {"device.class", "sound"},
                           {"device.form_factor", "headset"},
                           {"device.product.id", "0x0a44"},
                           {"device.product.name", "Logitech USB Headset"},
                           {"device.vendor.id", "0x046d"},
                           {"device.vendor.name", "Logitech, Inc."}},
        .driver = "PipeWire",
        .activeProfile = "output:analog-stereo+input:mono-fallback"},
       kTransportUsb,
       "Logitech, Inc.",
       "Logitech USB Headset:046D:0A44",
       "046D",
       "0A44",
       "Logitech USB Headset Analog Stereo (046d:0a44)"},
      {"Bluetooth, PulseAudio (no ids)",
       {.name = "bluez_sink.AC_80_0A_11_22_33.a2dp_sink",
        .description = "WH-1000XM4",
        .properties = {{"bluetooth.protocol", "a2dp_sink"},
                       {"bluez.alias", "WH-1000XM4"},
                       {"bluez.class", "0x240404"},
                       {"bluez.path", "/org/bluez/hci0/dev_AC_80_0A_11_22_33"},
                       {"device.api", "bluez"},
                       {"device.bus", "bluetooth"},
                       {"device.class", "sound"},
                       {"device.description", "WH-1000XM4"},
                       {"device.form_factor", "headphone"},
                       {"device.string", "AC:80:0A:11:22:33"}},
        .driver = "module-bluez5-device.c",
        .activePort = "headphone-output"},
       kTransportBluetooth,
       std::nullopt,
       std::nullopt,
       "",
       "",
       "WH-1000XM4 (Bluetooth)"},
      {"Bluetooth, PipeWire card", bluetoothPipeWire, kTransportBluetooth, "Apple", "200e 004c",
       "004c", "200e", "AirPods Pro (Bluetooth)"},
      {"Bluetooth LE (bap profile)",
       changed(bluetoothPipeWire,
               [](PulseDeviceFacts& facts) {
                 // The profile is recorded both on the node and as the active profile. Both change
                 // together, so this row does not tell which of them decides.
                 facts.properties["api.bluez5.profile"] = "bap-sink";
                 facts.activeProfile = "bap-sink";
               }),
       kTransportBluetoothLe, "Apple", "200e 004c", "", "", "AirPods Pro (Bluetooth LE)"},
      {"onboard PCI", onboard, kTransportBuiltIn, "Intel Corporation", kIntelModel, "", "",
       "Built-in Audio Analog Stereo (Built-In)"},
      {"PCI card", addOnCard, kTransportPci, "Intel Corporation", kIntelModel, "", "",
       "Sound Blaster (PCI)"},
      {"HDMI port",
       changed(onboard,
               [](PulseDeviceFacts& facts) {
                 // The form factor is still "internal" here, so the HDMI signs have to win over
                 // the built-in result that the unchanged set gives.
                 facts.name = "alsa_output.pci-0000_00_1f.3.hdmi-stereo";
                 facts.description = "Built-in Audio Digital Stereo (HDMI)";
                 facts.activePort = "hdmi-output-0";
                 facts.properties["device.profile.name"] = "hdmi-stereo";
               }),
       kTransportHdmi, "Intel Corporation", kIntelModel, "", "",
       "Built-in Audio Digital Stereo (HDMI) (HDMI)"},
      {"HDMI profile",
       changed(addOnCard,
               [](PulseDeviceFacts& facts) {
                 // With the port cleared and the profile property erased, the active profile is
                 // the only sign of HDMI left. The sink name even still ends in "analog-stereo".
                 facts.activePort.clear();
                 facts.properties.erase("device.profile.name");
                 // The HDMI part sits behind "output:" and before "-extra1", so comparing the
                 // whole profile name would miss it.
                 facts.activeProfile = "output:hdmi-stereo-extra1";
               }),
       kTransportHdmi, "Intel Corporation", kIntelModel, "", "", "Sound Blaster (HDMI)"},
      {"DisplayPort (UCM)",
       changed(addOnCard, [](PulseDeviceFacts& facts) { facts.activePort = "[Out] DP1"; }),
       kTransportDisplayPort, "Intel Corporation", kIntelModel, "", "",
       "Sound Blaster (DisplayPort)"},
      {"null sink, PulseAudio",
       {.name = "null",
        .description = "Null Output",
        .properties = {{"device.class", "abstract"},
                       {"device.description", "Null Output"},
                       {"device.icon_name", "audio-card"}},
        .driver = "module-null-sink.c"},
       kTransportVirtual,
       std::nullopt,
       std::nullopt,
       "",
       "",
       "Null Output (Virtual)"},
      {"null sink, PipeWire",
       {.name = "my-null",
        .description = "My Null",
        .properties = {{"factory.name", "support.null-audio-sink"},
                       {"media.class", "Audio/Sink"},
                       {"node.virtual", "true"}},
        .driver = "PipeWire"},
       kTransportVirtual,
       std::nullopt,
       std::nullopt,
       "",
       "",
       "My Null (Virtual)"},
      {"PipeWire dummy output",
       {.name = "auto_null", .description = "Dummy Output", .driver = "PipeWire"},
       kTransportVirtual,
       std::nullopt,
       std::nullopt,
       "",
       "",
       "Dummy Output (Virtual)"},
      {"combine sink, PulseAudio",
       {.name = "combined",
        .description = "Simultaneous output to Null Output",
        .properties = {{"combine.slaves", "null"},
                       {"device.class", "filter"},
                       {"device.description", "Simultaneous output to Null Output"}},
        .driver = "module-combine-sink.c"},
       kTransportAggregate,
       std::nullopt,
       std::nullopt,
       "",
       "",
       "Simultaneous output to Null Output (Aggregate)"},
      {"combine sink, PipeWire",
       {.name = "combine_output",
        .description = "Combined",
        .properties = {{"node.group", "combine-sink-2231"}, {"node.virtual", "true"}}},
       kTransportAggregate,
       std::nullopt,
       std::nullopt,
       "",
       "",
       "Combined (Aggregate)"},
      {"AirPlay",
       {.name = "raop_output.Living-Room.local",
        .description = "Living Room",
        .properties = {{"device.intended_roles", "music"}}},
       kTransportAirPlay,
       std::nullopt,
       std::nullopt,
       "",
       "",
       "Living Room (AirPlay)"},
      {"FireWire",
       {.name = "firewire",
        .description = "Interface",
        .properties = {{"device.bus", "firewire"},
                       {"device.vendor.id", "0x000a35"},
                       {"device.product.id", "0x000001"}}},
       kTransportFireWire,
       std::nullopt,
       "Interface:0A35:0001",
       "",
       "",
       "Interface (FireWire)"},
      {"Thunderbolt",
       changed(usbPulse,
               [](PulseDeviceFacts& facts) {
                 facts.description = "Dock Audio";
                 // device.bus still says "usb", so the thunderbolt component of this path has to
                 // outrank the bus.
                 facts.properties["sysfs.path"] =
                     "/devices/pci0000:00/0000:00:0d.2/thunderbolt/domain0/0-0/0-1/"
                     "usb3/3-1/sound/card2";
               }),
       kTransportThunderbolt, "C-Media Electronics, Inc.",
       "Audio Adapter (Unitek Y-247A):0D8C:0014", "", "", "Dock Audio (Thunderbolt)"},
      {"class only",
       {.name = "something",
        .description = "Something",
        .properties = {{"device.class", "sound"}, {"device.vendor.id", "0d8c"}}},
       kTransportUnknown,
       std::nullopt,
       std::nullopt,
       "",
       "",
       "Something (Unknown)"},
      {"no bus, class or form factor",
       {.name = "fifo_input", .properties = {{"device.string", "/tmp/fifo"}}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "",
       "",
       "<Unknown Device Name> (Unknown)"},
  };
}

TEST(PulseDeviceReadingsTest, MapsRealPropertySets) {
  for (const auto& c : readingsCases()) {
    // Names the row in a failure message, since the expectations below are the same for all rows.
    SCOPED_TRACE(c.label);
    const AudioDeviceReadings readings = pulseDeviceReadings(c.facts);
    EXPECT_EQ(readings.uid, c.facts.name);
    // Both sides are optional, so a row expecting no code also fails if kTransportUnknown is
    // returned.
    EXPECT_EQ(readings.transportCode, c.transport);
    EXPECT_EQ(readings.manufacturer, c.manufacturer);
    EXPECT_EQ(readings.modelUid, c.model);
    // These readings leave the object id at zero. The tracker's tests expect nonzero ids, so
    // numbering happens outside this function.
    EXPECT_EQ(readings.objectId, 0u);
    EXPECT_FALSE(readings.isDefaultSystemOutput);

    const Device device(nullptr, readings);
    EXPECT_EQ(device.vendorId(), c.vendorId);
    EXPECT_EQ(device.deviceId(), c.deviceId);
    EXPECT_EQ(device.deviceWebName(), c.webName);
  }
}

// Bus and vendor id are set in both maps with different values and the product id only on the
// card, which shows that precedence is settled key by key and not map by map.
TEST(PulseDeviceReadingsTest, OwnPropertiesWinOverTheCards) {
  PulseDeviceFacts facts;
  facts.name = "sink";
  facts.description = "Sink";
  facts.properties = {{"device.bus", "usb"}, {"device.vendor.id", "0x0001"}};
  facts.cardProperties = {
      {"device.bus", "pci"}, {"device.vendor.id", "0x0002"}, {"device.product.id", "0x0003"}};
  const auto readings = pulseDeviceReadings(facts);
  EXPECT_EQ(readings.transportCode, kTransportUsb);
  // Vendor 0001 is the sink's own and product 0003 is filled in from the card. "Sink" is the
  // description, used because there is no product name.
  EXPECT_EQ(readings.modelUid, "Sink:0001:0003");
}

TEST(PulseDeviceReadingsTest, ModelIdNeedsBothIds) {
  PulseDeviceFacts facts;
  facts.name = "sink";
  facts.description = "Sink";
  facts.properties = {{"device.bus", "usb"}, {"device.vendor.id", "0d8c"}};
  EXPECT_EQ(pulseDeviceReadings(facts).modelUid, std::nullopt);
  // The assignment replaces the whole map, so the vendor id from the step before is gone and only
  // the product id remains.
  facts.properties = {{"device.bus", "usb"}, {"device.product.id", "0014"}};
  EXPECT_EQ(pulseDeviceReadings(facts).modelUid, std::nullopt);
  // Both keys are present this time, but "zz" is not hexadecimal, so it counts as a missing id.
  facts.properties = {
      {"device.bus", "usb"}, {"device.product.id", "0014"}, {"device.vendor.id", "zz"}};
  EXPECT_EQ(pulseDeviceReadings(facts).modelUid, std::nullopt);
}

// The record's pattern stops at line terminators: a product name holding colons and then a line
// break would otherwise hand it other ids than the sink's.
TEST(PulseDeviceReadingsTest, LineTerminatorsInTheProductNameDoNotHideTheIds) {
  // The last three entries are multi-byte UTF-8 sequences, so a check that looks only at single
  // control characters would let them through.
  for (const std::string_view terminator :
       {"\n", "\v", "\f", "\r", "\r\n", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
    // PrintToString escapes the terminator, which would otherwise break the trace message or be
    // invisible in it.
    SCOPED_TRACE(::testing::PrintToString(std::string(terminator)));
    PulseDeviceFacts facts;
    facts.name = "sink";
    facts.description = "Sink";
    facts.properties = {{"device.bus", "usb"},
                        {"device.vendor.id", "0d8c"},
                        {"device.product.id", "0014"},
                        {"device.product.name", "Dock:Audio:Rev" + std::string(terminator) + "2"}};
    const auto readings = pulseDeviceReadings(facts);
    // Each terminator becomes one space, even when it takes three bytes, giving "Dock:Audio:Rev
    // 2:0D8C:0014". "\r\n" is replaced as two separate characters and leaves two spaces.
    EXPECT_EQ(readings.modelUid,
              "Dock:Audio:Rev" + std::string(terminator == "\r\n" ? 2 : 1, ' ') + "2:0D8C:0014");
    const Device device(nullptr, readings);
    // The product name has colons of its own, so the ids have to come from the end of the model;
    // counting from the front would give "Audio" here.
    EXPECT_EQ(device.vendorId(), "0D8C");
    EXPECT_EQ(device.deviceId(), "0014");
  }
}

TEST(PulseDeviceReadingsTest, PlaceholderSinkNames) {
  EXPECT_TRUE(isPulsePlaceholderSink("@DEFAULT_SINK@"));
  EXPECT_TRUE(isPulsePlaceholderSink("auto_null"));
  EXPECT_FALSE(isPulsePlaceholderSink("alsa_output.pci-0000_00_1f.3.analog-stereo"));
  // An empty name is not a placeholder, so a caller that treats it as no default sink has to test
  // for it separately.
  EXPECT_FALSE(isPulsePlaceholderSink(""));
}

}  // namespace
}  // namespace proctor
