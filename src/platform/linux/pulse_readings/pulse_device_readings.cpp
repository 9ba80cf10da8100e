// Device readings from the properties PulseAudio and PipeWire give sinks, sources and cards.
#include "platform/linux/pulse_readings/pulse_device_readings.h"

#include <cstdio>

#include "base/text.h"

namespace proctor {

namespace {

// The view points into the map's own string, so the properties must outlive it. A missing key and
// an empty value look the same to callers.
std::string_view value(const PulseProperties& properties, std::string_view key) {
  const auto it = properties.find(key);
  return it == properties.end() ? std::string_view() : std::string_view(it->second);
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool hasKeyWithPrefix(const PulseProperties& properties, std::string_view prefix) {
  // Keys that share a prefix sort together, and lower_bound lands on the first of them if there is
  // one, so checking that single key is enough.
  const auto it = properties.lower_bound(prefix);
  return it != properties.end() && startsWith(it->first, prefix);
}

// Any one sign is enough, since the bus, the API and the key families may each be absent. The keys
// come from the merged list, so a sign found only on the card counts too.
bool isBluetooth(const PulseDeviceFacts& facts, const PulseProperties& merged) {
  const std::string api = asciiLower(value(merged, "device.api"));
  return asciiLower(value(merged, "device.bus")) == "bluetooth" || api == "bluez" ||
         api == "bluez5" || hasKeyWithPrefix(merged, "api.bluez5.") ||
         hasKeyWithPrefix(merged, "bluez.") || startsWith(facts.name, "bluez_");
}

// LE Audio shows as the "bap" profiles.
bool isBluetoothLe(const PulseDeviceFacts& facts, const PulseProperties& merged) {
  // Any of the four may name the profile; one that is absent is an empty view and never matches.
  // Only the start counts, after lower-casing, so "BAP-duplex" matches.
  for (const std::string_view profile :
       {std::string_view(facts.activeProfile), value(merged, "api.bluez5.profile"),
        value(merged, "bluetooth.protocol"), value(merged, "device.profile.name")}) {
    if (startsWith(asciiLower(profile), "bap")) {
      return true;
    }
  }
  return false;
}

// HDMI or DisplayPort from a port or profile name such as "hdmi-output-0",
// "output:hdmi-stereo-extra1", "HDMI1" or "DP1".
std::optional<std::uint32_t> displayTransport(std::string_view name) {
  const std::string text = asciiLower(name);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    // Takes one run of letters and digits at a time: "output:hdmi-stereo-extra1" gives "output",
    // which matches nothing, then "hdmi", which decides. Matching whole runs keeps letters inside
    // a longer word from counting.
    while (end < text.size() &&
           ((text[end] >= 'a' && text[end] <= 'z') || (text[end] >= '0' && text[end] <= '9'))) {
      ++end;
    }
    const std::string_view token = std::string_view(text).substr(start, end - start);
    if (startsWith(token, "hdmi")) {
      return kTransportHdmi;
    }
    // After "dp" only digits may follow, so "dp" and "dp1" match while "dpx" does not;
    // find_first_not_of also gives npos for the empty rest of a plain "dp".
    if (startsWith(token, "displayport") ||
        (startsWith(token, "dp") &&
         token.substr(2).find_first_not_of("0123456789") == std::string_view::npos)) {
      return kTransportDisplayPort;
    }
    // Steps over the separator. At the end of the text start becomes size + 1, which ends the loop
    // as well.
    start = end + 1;
  }
  return std::nullopt;
}

// The device record reads the ids after the last two colons of the model id's first line (its
// pattern's "." stops at line terminators), so a product name must not break that line.
std::string withLineTerminatorsAsBlanks(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  while (!text.empty()) {
    std::size_t terminatorBytes = 0;
    // The range covers line feed, vertical tab, form feed and carriage return. Each becomes a
    // blank of its own, so a CR LF pair gives two.
    if (text.front() >= '\n' && text.front() <= '\r') {
      terminatorBytes = 1;
    } else if (text.starts_with("\xc2\x85")) {
      terminatorBytes = 2;
    } else if (text.starts_with("\xe2\x80\xa8") || text.starts_with("\xe2\x80\xa9")) {
      terminatorBytes = 3;
    }
    if (terminatorBytes == 0) {
      result.push_back(text.front());
      text.remove_prefix(1);
    } else {
      result.push_back(' ');
      text.remove_prefix(terminatorBytes);
    }
  }
  return result;
}

std::string formatHex(const char* format, std::uint32_t value) {
  // Room for the eight hex digits of the largest 32-bit value and the closing null. The format
  // must hold exactly one conversion for an unsigned value.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

}  // namespace

bool isPulsePlaceholderSink(std::string_view name) {
  return name == "@DEFAULT_SINK@" || name == "auto_null";
}

PulseProperties mergedPulseProperties(const PulseDeviceFacts& facts) {
  PulseProperties merged = facts.properties;
  // insert skips keys that are already there, so where both lists have a key the sink's or
  // source's own value wins over the card's.
  merged.insert(facts.cardProperties.begin(), facts.cardProperties.end());
  return merged;
}

std::optional<std::uint32_t> parsePulseHardwareId(std::string_view text) {
  // Everything up to the last colon is dropped before the "0x" check, so "usb:0x0b0e" is read as
  // "0b0e".
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    text.remove_prefix(colon + 1);
  }
  if (startsWith(text, "0x") || startsWith(text, "0X")) {
    text.remove_prefix(2);
  }
  // Eight hex digits are what 32 bits hold, so the cast below loses nothing; "123456789" is
  // refused rather than cut short. The empty check catches a bare "0x" or "usb:".
  if (text.empty() || text.size() > 8) {
    return std::nullopt;
  }
  const auto parsed = parseHex(text);
  if (!parsed) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*parsed);
}

std::optional<std::uint32_t> pulseTransportCode(const PulseDeviceFacts& facts,
                                                const PulseProperties& merged) {
  const std::string bus = asciiLower(value(merged, "device.bus"));
  const std::string deviceClass = asciiLower(value(merged, "device.class"));
  const std::string formFactor = asciiLower(value(merged, "device.form_factor"));

  // The order of the tests from here on decides between kinds, since a device can match several: a
  // "raop_" sink of the abstract class is AirPlay, not virtual, and a USB device on a Thunderbolt
  // path is Thunderbolt.
  if (merged.contains("combine.slaves") ||
      startsWith(value(merged, "node.group"), "combine-sink") ||
      contains(facts.driver, "module-combine-sink")) {
    return kTransportAggregate;
  }
  if (startsWith(facts.name, "raop_") || hasKeyWithPrefix(merged, "raop.") ||
      contains(facts.driver, "raop")) {
    return kTransportAirPlay;
  }
  if (isBluetooth(facts, merged)) {
    return isBluetoothLe(facts, merged) ? kTransportBluetoothLe : kTransportBluetooth;
  }
  if (bus == "firewire" || bus == "ieee1394") {
    return kTransportFireWire;
  }
  if (contains(asciiLower(value(merged, "sysfs.path")), "thunderbolt") ||
      contains(asciiLower(value(merged, "device.bus_path")), "thunderbolt")) {
    return kTransportThunderbolt;
  }
  if (bus == "usb") {
    return kTransportUsb;
  }
  // PulseAudio's null sinks are of the abstract class unless their properties say otherwise.
  if (deviceClass == "abstract" || deviceClass == "filter" ||
      value(merged, "node.virtual") == "true" ||
      value(merged, "factory.name") == "support.null-audio-sink" ||
      isPulsePlaceholderSink(facts.name)) {
    return kTransportVirtual;
  }
  std::vector<std::string_view> displayNames;
  // With an active port, the other ports say nothing about where the sound goes now: a card on its
  // analog port must not count as HDMI for having an HDMI port too. Without one, any listed port
  // may decide.
  if (!facts.activePort.empty()) {
    displayNames.push_back(facts.activePort);
  } else {
    displayNames.insert(displayNames.end(), facts.ports.begin(), facts.ports.end());
  }
  displayNames.push_back(value(merged, "device.profile.name"));
  displayNames.push_back(facts.activeProfile);
  // Runs before the form factor and PCI tests, so an HDMI output of a PCI card is reported as
  // HDMI. The first name that matches wins, ports before profiles; empty names give no match.
  for (const std::string_view name : displayNames) {
    if (const auto transport = displayTransport(name)) {
      return transport;
    }
  }
  if (formFactor == "internal") {
    return kTransportBuiltIn;
  }
  if (bus == "pci") {
    return kTransportPci;
  }
  // Keeps "nothing was said" apart from "not a kind known here": with all three empty there is no
  // code, while an unlisted bus such as "isa" gives kTransportUnknown.
  if (bus.empty() && deviceClass.empty() && formFactor.empty()) {
    return std::nullopt;
  }
  return kTransportUnknown;
}

std::optional<std::string> pulseModelId(const PulseDeviceFacts& facts,
                                        const PulseProperties& merged,
                                        std::optional<std::uint32_t> transport) {
  const auto vendor = parsePulseHardwareId(value(merged, "device.vendor.id"));
  const auto product = parsePulseHardwareId(value(merged, "device.product.id"));
  if (!vendor || !product) {
    return std::nullopt;
  }
  // The transport must be the one found for the same device, as it picks the format: vendor 004c
  // and product 200e give "200e 004c" here, and "<product>:004C:200E" below.
  if (transport == kTransportBluetooth || transport == kTransportBluetoothLe) {
    return formatHex("%04x", *product) + " " + formatHex("%04x", *vendor);
  }
  std::string_view productName = value(merged, "device.product.name");
  // An empty product name counts as absent, so the description stands in; if that is empty too,
  // the id starts with the colon.
  if (productName.empty()) {
    productName = facts.description;
  }
  // Colons in the name are left as they are, because the ids are read after the last two. "%04X"
  // pads to four digits but does not cut, so a longer id is written in full.
  return withLineTerminatorsAsBlanks(productName) + ":" + formatHex("%04X", *vendor) + ":" +
         formatHex("%04X", *product);
}

AudioDeviceReadings pulseDeviceReadings(const PulseDeviceFacts& facts) {
  const PulseProperties merged = mergedPulseProperties(facts);
  AudioDeviceReadings readings;
  readings.uid = facts.name;
  readings.name = facts.description.empty() ? std::string(kUnknownDeviceName) : facts.description;
  readings.transportCode = pulseTransportCode(facts, merged);
  // Uses find rather than value(), so a vendor name that is present but empty is still passed on,
  // while an absent one leaves the field untouched.
  if (const auto vendorName = merged.find("device.vendor.name"); vendorName != merged.end()) {
    readings.manufacturer = vendorName->second;
  }
  // Must follow the transport code, which decides the order and case of the ids in the model id.
  readings.modelUid = pulseModelId(facts, merged, readings.transportCode);
  return readings;
}

}  // namespace proctor
