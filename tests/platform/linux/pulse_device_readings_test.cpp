// Readings of sinks and sources from the property sets real sound servers report.
#include "platform/linux/pulse_device_readings.h"

#include <gtest/gtest.h>

#include "audio/device.h"

namespace proctor {
namespace {

// Pins the id parser: bare hex digits, a 0x prefix in either case, or a bus name and a colon
// before the digits. Anything else has to give nullopt, so that a malformed id is never mistaken
// for a number.
TEST(PulseHardwareIdTest, AcceptsEveryFormServersWrite) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> id;
  };
  // The bounds are eight hex digits, so "ffffffff" is the largest id and the nine digits of
  // "123456789" no longer fit 32 bits. A prefix with no digits after it ("0x", "usb:") is no id
  // rather than zero. " 0b0e" and "-1" are here because strtoul-style parsing would accept both.
  const Case cases[] = {
      {"0b0e", 0x0b0e},         {"0x0b0e", 0x0b0e},     {"0X0B0E", 0x0b0e},
      {"bluetooth:004c", 0x4c}, {"usb:046d", 0x046d},   {"a", 0xa},
      {"ffffffff", 0xffffffff}, {"", std::nullopt},     {"0x", std::nullopt},
      {"usb:", std::nullopt},   {"12g4", std::nullopt}, {"123456789", std::nullopt},
      {" 0b0e", std::nullopt},  {"-1", std::nullopt},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a failure, so the trace is what tells which text failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsePulseHardwareId(c.text), c.id);
  }
}

// One sink with the readings expected from it. In the optional fields nullopt means that the
// reading must be absent, which differs from being empty; the three plain strings come from Device
// and are empty where it derives no id.
struct ReadingsCase {
  std::string label;
  PulseDeviceFacts facts;
  std::optional<std::uint32_t> transport;
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  // What the device record derives from those readings.
  std::string vendorId, deviceId, webName;
};

// Several cases copy the facts of an earlier one and change a little, so an edit to usbPulse,
// bluetoothPipeWire, onboard or addOnCard also changes the cases built from it. Each copy isolates
// what moves the transport from one code to another.
std::vector<ReadingsCase> readingsCases() {
  std::vector<ReadingsCase> cases;

  // Everything sits on the sink itself here and cardProperties stays empty, so this case passes
  // without any fallback to the card.
  PulseDeviceFacts usbPulse;
  usbPulse.name = "alsa_output.usb-C-Media_Electronics_Inc._USB_Audio_Device-00.analog-stereo";
  usbPulse.description = "Audio Adapter (Unitek Y-247A) Analog Stereo";
  usbPulse.driver = "module-alsa-card.c";
  usbPulse.activePort = "analog-output-speaker";
  usbPulse.ports = {"analog-output-speaker", "analog-output-headphones"};
  usbPulse.properties = {
      {"alsa.card_name", "USB Audio Device"},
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
      {"sysfs.path", "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/sound/card1"},
  };
  // The model joins product name, vendor id and product id with colons, the ids as four upper-case
  // digits: "0d8c" and "0014" give ":0D8C:0014". The record takes its two ids from there, and the
  // web name shows them again in lower case.
  cases.push_back({"USB, PulseAudio", usbPulse, kTransportUsb, "C-Media Electronics, Inc.",
                   "Audio Adapter (Unitek Y-247A):0D8C:0014", "0D8C", "0014",
                   "Audio Adapter (Unitek Y-247A) Analog Stereo (0d8c:0014)"});

  // PipeWire: the udev keys sit on the card, ids with a 0x prefix.
  PulseDeviceFacts usbPipeWire;
  usbPipeWire.name = "alsa_output.usb-Logitech_USB_Headset-00.analog-stereo";
  usbPipeWire.description = "Logitech USB Headset Analog Stereo";
  usbPipeWire.driver = "PipeWire";
  usbPipeWire.properties = {{"alsa.card", "2"},
                            {"api.alsa.path", "front:2"},
                            {"device.api", "alsa"},
                            {"device.class", "sound"},
                            {"device.profile.name", "analog-stereo"},
                            {"media.class", "Audio/Sink"},
                            {"object.serial", "58"}};
  // The bus, both ids and both names are found only here, so the expected USB transport and model
  // depend on the card's properties being consulted. "0x046d" and "0x0a44" lose their prefix and
  // come out as 046D and 0A44.
  usbPipeWire.cardProperties = {{"device.bus", "usb"},
                                {"device.class", "sound"},
                                {"device.form_factor", "headset"},
                                {"device.product.id", "0x0a44"},
                                {"device.product.name", "Logitech USB Headset"},
                                {"device.vendor.id", "0x046d"},
                                {"device.vendor.name", "Logitech, Inc."}};
  usbPipeWire.activeProfile = "output:analog-stereo+input:mono-fallback";
  cases.push_back({"USB, PipeWire card", usbPipeWire, kTransportUsb, "Logitech, Inc.",
                   "Logitech USB Headset:046D:0A44", "046D", "0A44",
                   "Logitech USB Headset Analog Stereo (046d:0a44)"});

  PulseDeviceFacts bluetoothPulse;
  bluetoothPulse.name = "bluez_sink.AC_80_0A_11_22_33.a2dp_sink";
  bluetoothPulse.description = "WH-1000XM4";
  bluetoothPulse.driver = "module-bluez5-device.c";
  bluetoothPulse.activePort = "headphone-output";
  bluetoothPulse.properties = {{"bluetooth.protocol", "a2dp_sink"},
                               {"bluez.alias", "WH-1000XM4"},
                               {"bluez.class", "0x240404"},
                               {"bluez.path", "/org/bluez/hci0/dev_AC_80_0A_11_22_33"},
                               {"device.api", "bluez"},
                               {"device.bus", "bluetooth"},
                               {"device.class", "sound"},
                               {"device.description", "WH-1000XM4"},
                               {"device.form_factor", "headphone"},
                               {"device.string", "AC:80:0A:11:22:33"}};
  // Without a vendor and product id there is no model, and the web name then ends in the
  // transport's name instead of an id pair. The hex value under bluez.class must not be taken for
  // an id.
  cases.push_back({"Bluetooth, PulseAudio (no ids)", bluetoothPulse, kTransportBluetooth,
                   std::nullopt, std::nullopt, "", "", "WH-1000XM4 (Bluetooth)"});

  PulseDeviceFacts bluetoothPipeWire;
  bluetoothPipeWire.name = "bluez_output.F0_B3_EC_11_22_33.1";
  bluetoothPipeWire.description = "AirPods Pro";
  bluetoothPipeWire.driver = "PipeWire";
  bluetoothPipeWire.properties = {{"api.bluez5.address", "F0:B3:EC:11:22:33"},
                                  {"api.bluez5.codec", "aac"},
                                  {"api.bluez5.profile", "a2dp-sink"},
                                  {"device.api", "bluez5"},
                                  {"media.class", "Audio/Sink"}};
  // The vendor id carries a bus prefix and the product id a 0x prefix, so both forms have to parse
  // within one device.
  bluetoothPipeWire.cardProperties = {
      {"api.bluez5.class", "0x240418"},       {"device.bus", "bluetooth"},
      {"device.form_factor", "headphone"},    {"device.product.id", "0x200e"},
      {"device.vendor.id", "bluetooth:004c"}, {"device.vendor.name", "Apple"}};
  bluetoothPipeWire.activeProfile = "a2dp-sink";
  // A Bluetooth model has another shape than the colon form: product id first, then vendor id,
  // lower case, one space between and no product name. The record has to swap them back: "200e
  // 004c" becomes vendor 004c and device 200e.
  cases.push_back({"Bluetooth, PipeWire card", bluetoothPipeWire, kTransportBluetooth, "Apple",
                   "200e 004c", "004c", "200e", "AirPods Pro (Bluetooth)"});

  PulseDeviceFacts bluetoothLe = bluetoothPipeWire;
  // Only the profile separates this from the classic case, as device.bus still says bluetooth. It
  // is changed both on the sink and as the card's active profile, so the case does not show which
  // of the two decides.
  bluetoothLe.properties["api.bluez5.profile"] = "bap-sink";
  bluetoothLe.activeProfile = "bap-sink";
  // The model is the same as for classic Bluetooth, yet the record must leave both ids empty and
  // end the web name in the transport's name.
  cases.push_back({"Bluetooth LE (bap profile)", bluetoothLe, kTransportBluetoothLe, "Apple",
                   "200e 004c", "", "", "AirPods Pro (Bluetooth LE)"});

  PulseDeviceFacts onboard;
  onboard.name = "alsa_output.pci-0000_00_1f.3.analog-stereo";
  onboard.description = "Built-in Audio Analog Stereo";
  onboard.driver = "module-alsa-card.c";
  onboard.activePort = "analog-output-speaker";
  // A PCI bus together with the form factor "internal" reads as built in; the next case removes
  // the form factor to show the difference.
  onboard.properties = {{"device.bus", "pci"},
                        {"device.class", "sound"},
                        {"device.form_factor", "internal"},
                        {"device.product.id", "a348"},
                        {"device.product.name", "Cannon Lake PCH cAVS"},
                        {"device.profile.name", "analog-stereo"},
                        {"device.vendor.id", "8086"},
                        {"device.vendor.name", "Intel Corporation"}};
  // The model still carries 8086 and A348, but the record exposes no ids for this transport. Among
  // these cases it does so just for USB and classic Bluetooth.
  cases.push_back({"onboard PCI", onboard, kTransportBuiltIn, "Intel Corporation",
                   "Cannon Lake PCH cAVS:8086:A348", "", "",
                   "Built-in Audio Analog Stereo (Built-In)"});

  PulseDeviceFacts addOnCard = onboard;
  // With the form factor gone the bus alone decides, and the same hardware reads as PCI. The ids
  // and the product name stay, so the model does not change.
  addOnCard.properties.erase("device.form_factor");
  addOnCard.description = "Sound Blaster";
  cases.push_back({"PCI card", addOnCard, kTransportPci, "Intel Corporation",
                   "Cannon Lake PCH cAVS:8086:A348", "", "", "Sound Blaster (PCI)"});

  PulseDeviceFacts hdmi = onboard;
  hdmi.name = "alsa_output.pci-0000_00_1f.3.hdmi-stereo";
  hdmi.description = "Built-in Audio Digital Stereo (HDMI)";
  // The form factor is still "internal" from the copied facts, so this also checks that an HDMI
  // output takes precedence over built in.
  hdmi.activePort = "hdmi-output-0";
  hdmi.properties["device.profile.name"] = "hdmi-stereo";
  // The doubled "(HDMI)" in the web name is intended: the first belongs to the sink's description,
  // the second is the transport suffix.
  cases.push_back({"HDMI port", hdmi, kTransportHdmi, "Intel Corporation",
                   "Cannon Lake PCH cAVS:8086:A348", "", "",
                   "Built-in Audio Digital Stereo (HDMI) (HDMI)"});

  PulseDeviceFacts hdmiProfile = addOnCard;
  // The port and the sink's own profile name are removed, which leaves the card's active profile
  // as the one hint of HDMI. The sink's name still says analog-stereo and must not matter.
  hdmiProfile.activePort.clear();
  hdmiProfile.properties.erase("device.profile.name");
  hdmiProfile.activeProfile = "output:hdmi-stereo-extra1";
  cases.push_back({"HDMI profile", hdmiProfile, kTransportHdmi, "Intel Corporation",
                   "Cannon Lake PCH cAVS:8086:A348", "", "", "Sound Blaster (HDMI)"});

  PulseDeviceFacts displayPort = addOnCard;
  // The port name alone has to turn PCI into DisplayPort, although the copied device.profile.name
  // still says analog-stereo.
  displayPort.activePort = "[Out] DP1";
  cases.push_back({"DisplayPort (UCM)", displayPort, kTransportDisplayPort, "Intel Corporation",
                   "Cannon Lake PCH cAVS:8086:A348", "", "", "Sound Blaster (DisplayPort)"});

  PulseDeviceFacts nullSink;
  nullSink.name = "null";
  nullSink.description = "Null Output";
  nullSink.driver = "module-null-sink.c";
  // No bus is reported. What marks the sink as virtual is its class and its driver, and neither
  // yields a manufacturer or a model.
  nullSink.properties = {{"device.class", "abstract"},
                         {"device.description", "Null Output"},
                         {"device.icon_name", "audio-card"}};
  cases.push_back({"null sink, PulseAudio", nullSink, kTransportVirtual, std::nullopt, std::nullopt,
                   "", "", "Null Output (Virtual)"});

  PulseDeviceFacts nullPipeWire;
  nullPipeWire.name = "my-null";
  nullPipeWire.description = "My Null";
  nullPipeWire.driver = "PipeWire";
  // PipeWire gives no device.class here and its driver field names no module, so the virtual
  // transport has to come from the node's own keys.
  nullPipeWire.properties = {{"factory.name", "support.null-audio-sink"},
                             {"media.class", "Audio/Sink"},
                             {"node.virtual", "true"}};
  cases.push_back({"null sink, PipeWire", nullPipeWire, kTransportVirtual, std::nullopt,
                   std::nullopt, "", "", "My Null (Virtual)"});

  // The dummy has no properties at all, so the transport has to be recognised from the plain
  // fields, with "auto_null" as the name.
  PulseDeviceFacts dummy;
  dummy.name = "auto_null";
  dummy.description = "Dummy Output";
  dummy.driver = "PipeWire";
  cases.push_back({"PipeWire dummy output", dummy, kTransportVirtual, std::nullopt, std::nullopt,
                   "", "", "Dummy Output (Virtual)"});

  PulseDeviceFacts combine;
  combine.name = "combined";
  combine.description = "Simultaneous output to Null Output";
  combine.driver = "module-combine-sink.c";
  // The class is "filter" rather than "abstract", and a sink that combines others is expected to
  // be an aggregate, not a virtual device.
  combine.properties = {{"combine.slaves", "null"},
                        {"device.class", "filter"},
                        {"device.description", "Simultaneous output to Null Output"}};
  cases.push_back({"combine sink, PulseAudio", combine, kTransportAggregate, std::nullopt,
                   std::nullopt, "", "", "Simultaneous output to Null Output (Aggregate)"});

  PulseDeviceFacts combinePipeWire;
  combinePipeWire.name = "combine_output";
  combinePipeWire.description = "Combined";
  // node.virtual is "true" just as for the PipeWire null sink, so the combine check has to win
  // over the virtual one; testing for virtual first would break this case.
  combinePipeWire.properties = {{"node.group", "combine-sink-2231"}, {"node.virtual", "true"}};
  cases.push_back({"combine sink, PipeWire", combinePipeWire, kTransportAggregate, std::nullopt,
                   std::nullopt, "", "", "Combined (Aggregate)"});

  PulseDeviceFacts airPlay;
  airPlay.name = "raop_output.Living-Room.local";
  airPlay.description = "Living Room";
  // The one property says nothing about the transport and the driver is empty, which leaves the
  // "raop_output" name to identify AirPlay.
  airPlay.properties = {{"device.intended_roles", "music"}};
  cases.push_back({"AirPlay", airPlay, kTransportAirPlay, std::nullopt, std::nullopt, "", "",
                   "Living Room (AirPlay)"});

  PulseDeviceFacts fireWire;
  fireWire.name = "firewire";
  fireWire.description = "Interface";
  // The ids are written with six digits, but their values fit in four: "0x000a35" is printed as
  // 0A35 and "0x000001" as 0001. There is no product name either, so the description "Interface"
  // takes its place in the model.
  fireWire.properties = {{"device.bus", "firewire"},
                         {"device.vendor.id", "0x000a35"},
                         {"device.product.id", "0x000001"}};
  cases.push_back({"FireWire", fireWire, kTransportFireWire, std::nullopt, "Interface:0A35:0001",
                   "", "", "Interface (FireWire)"});

  PulseDeviceFacts thunderbolt = usbPulse;
  thunderbolt.description = "Dock Audio";
  // device.bus is still "usb" from the copied facts, so the thunderbolt part of the path has to
  // override it. The model keeps the USB ids and product name, while the record drops the ids
  // because the transport is no longer USB.
  thunderbolt.properties["sysfs.path"] =
      "/devices/pci0000:00/0000:00:0d.2/thunderbolt/domain0/0-0/0-1/usb3/3-1/sound/card2";
  cases.push_back({"Thunderbolt", thunderbolt, kTransportThunderbolt, "C-Media Electronics, Inc.",
                   "Audio Adapter (Unitek Y-247A):0D8C:0014", "", "", "Dock Audio (Thunderbolt)"});

  PulseDeviceFacts unknown;
  unknown.name = "something";
  unknown.description = "Something";
  // A class without a bus gives kTransportUnknown, a reading that is present, in contrast to the
  // next case. The vendor id has no product id beside it, so there is no model.
  unknown.properties = {{"device.class", "sound"}, {"device.vendor.id", "0d8c"}};
  cases.push_back({"class only", unknown, kTransportUnknown, std::nullopt, std::nullopt, "", "",
                   "Something (Unknown)"});

  PulseDeviceFacts bare;
  bare.name = "fifo_input";
  // Nothing here hints at a transport, so the reading is absent instead of unknown. The record
  // shows "(Unknown)" for both, and the empty description makes it fall back to its placeholder
  // name.
  bare.properties = {{"device.string", "/tmp/fifo"}};
  cases.push_back({"no bus, class or form factor", bare, std::nullopt, std::nullopt, std::nullopt,
                   "", "", "<Unknown Device Name> (Unknown)"});
  return cases;
}

TEST(PulseDeviceReadingsTest, MapsRealPropertySets) {
  for (const auto& c : readingsCases()) {
    SCOPED_TRACE(c.label);
    const AudioDeviceReadings readings = pulseDeviceReadings(c.facts);
    EXPECT_EQ(readings.uid, c.facts.name);
    EXPECT_EQ(readings.transportCode, c.transport);
    EXPECT_EQ(readings.manufacturer, c.manufacturer);
    EXPECT_EQ(readings.modelUid, c.model);
    // The readings leave the object id at zero and the default flag unset, since a single sink's
    // facts cannot supply them; the tracker's tests expect ids other than zero.
    EXPECT_EQ(readings.objectId, 0u);
    EXPECT_FALSE(readings.isDefaultSystemOutput);

    // Passing the readings through the real Device checks that the model has the form from which
    // the record can recover its ids.
    const Device device(nullptr, readings);
    EXPECT_EQ(device.vendorId(), c.vendorId);
    EXPECT_EQ(device.deviceId(), c.deviceId);
    EXPECT_EQ(device.deviceWebName(), c.webName);
  }
}

TEST(PulseDeviceReadingsTest, OwnPropertiesWinOverTheCards) {
  PulseDeviceFacts facts;
  facts.name = "sink";
  facts.description = "Sink";
  // The two sets are merged key by key, not chosen as a whole: bus and vendor 0001 come from the
  // sink, while product 0003, which the sink lacks, comes from the card.
  facts.properties = {{"device.bus", "usb"}, {"device.vendor.id", "0x0001"}};
  facts.cardProperties = {
      {"device.bus", "pci"}, {"device.vendor.id", "0x0002"}, {"device.product.id", "0x0003"}};
  const auto readings = pulseDeviceReadings(facts);
  EXPECT_EQ(readings.transportCode, kTransportUsb);
  EXPECT_EQ(readings.modelUid, "Sink:0001:0003");
}

TEST(PulseDeviceReadingsTest, ModelIdNeedsBothIds) {
  PulseDeviceFacts facts;
  facts.name = "sink";
  facts.description = "Sink";
  facts.properties = {{"device.bus", "usb"}, {"device.vendor.id", "0d8c"}};
  EXPECT_EQ(pulseDeviceReadings(facts).modelUid, std::nullopt);
  facts.properties = {{"device.bus", "usb"}, {"device.product.id", "0014"}};
  EXPECT_EQ(pulseDeviceReadings(facts).modelUid, std::nullopt);
  // Both ids are present, but "zz" is not hex. An id that does not parse has to count as a missing
  // one, or the model would carry a made-up number.
  facts.properties = {
      {"device.bus", "usb"}, {"device.product.id", "0014"}, {"device.vendor.id", "zz"}};
  EXPECT_EQ(pulseDeviceReadings(facts).modelUid, std::nullopt);
}

// The record's pattern stops at line terminators: a product name holding colons and then a line
// break would otherwise hand it other ids than the sink's.
TEST(PulseDeviceReadingsTest, LineTerminatorsInTheProductNameDoNotHideTheIds) {
  for (const std::string_view terminator :
       {"\n", "\v", "\f", "\r", "\r\n", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
    // PrintToString escapes the control characters, so the failing terminator can be read in the
    // trace.
    SCOPED_TRACE(::testing::PrintToString(std::string(terminator)));
    PulseDeviceFacts facts;
    facts.name = "sink";
    facts.description = "Sink";
    facts.properties = {{"device.bus", "usb"},
                        {"device.vendor.id", "0d8c"},
                        {"device.product.id", "0014"},
                        {"device.product.name", "Dock:Audio:Rev" + std::string(terminator) + "2"}};
    const auto readings = pulseDeviceReadings(facts);
    // Each terminating character becomes one space: "\r\n" gives two, while a sequence of several
    // UTF-8 bytes still gives one. The colons in the name stay, so the record must read its ids
    // from the end of the string.
    EXPECT_EQ(readings.modelUid,
              "Dock:Audio:Rev" + std::string(terminator == "\r\n" ? 2 : 1, ' ') + "2:0D8C:0014");
    const Device device(nullptr, readings);
    EXPECT_EQ(device.vendorId(), "0D8C");
    EXPECT_EQ(device.deviceId(), "0014");
  }
}

TEST(PulseDeviceReadingsTest, PlaceholderSinkNames) {
  EXPECT_TRUE(isPulsePlaceholderSink("@DEFAULT_SINK@"));
  EXPECT_TRUE(isPulsePlaceholderSink("auto_null"));
  EXPECT_FALSE(isPulsePlaceholderSink("alsa_output.pci-0000_00_1f.3.analog-stereo"));
  // An empty name is not a placeholder, so callers have to handle it separately.
  EXPECT_FALSE(isPulsePlaceholderSink(""));
}

}  // namespace
}  // namespace proctor
