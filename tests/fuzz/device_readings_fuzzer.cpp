// An arbitrary sink's property set through the PulseAudio readings and the device record's
// identification: transport, model id, vendor and product ids and deviceWebName must agree with
// the ids the properties hold, and the host's device entry must carry every text intact.
//
// Input, one item per line ("\xHH" in a value stands for that byte):
//   @name=, @description=, @driver=, @activePort=, @port= (repeatable), @activeProfile=
//   card:<key>=<value>   a property of the card
//   <key>=<value>        a property of the sink
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "audio/device.h"
#include "audio/device_transport.h"
#include "base/json_writer.h"
#include "fuzz_support.h"
#include "host/messages.h"
#include "platform/linux/pulse_readings/pulse_device_readings.h"

namespace proctor {
namespace {

using fuzz::check;

// Gives 0 to 15, or -1 for any other character, so that a caller can tell a non-digit from the
// digit 0.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Turns "\x41b" into "Ab". An incomplete or malformed escape such as "\xZ1" is kept byte for byte,
// so no input is refused.
std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t index = 0; index < text.size(); ++index) {
    // The size test comes before the reads at index + 1 to index + 3, so an escape cut off by the
    // end of the text is not read past it.
    if (text[index] == '\\' && index + 3 < text.size() && text[index + 1] == 'x' &&
        hexDigit(text[index + 2]) >= 0 && hexDigit(text[index + 3]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(text[index + 2]) * 16 + hexDigit(text[index + 3])));
      // Skips three of the escape's four characters; the loop's own increment skips the fourth.
      index += 3;
      continue;
    }
    out.push_back(text[index]);
  }
  return out;
}

// Later lines overwrite earlier ones with the same key, except @port, which appends in input
// order. Lines without '=' are skipped.
PulseDeviceFacts parseFacts(std::string_view input) {
  PulseDeviceFacts facts;
  while (!input.empty()) {
    const auto lineFeed = input.find('\n');
    // Without a line feed the length is npos, and substr then takes the rest, so an unterminated
    // last line counts too.
    const std::string_view line = input.substr(0, lineFeed);
    input = lineFeed == std::string_view::npos ? std::string_view() : input.substr(lineFeed + 1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    const std::string_view key = line.substr(0, equals);
    // Splitting at the first '=' leaves later ones in the value. Unescaping happens after the
    // split, so "\x0a" or "\x3d" can put a line feed or '=' into a value without ending the line
    // or moving the split.
    std::string value = unescaped(line.substr(equals + 1));
    if (key == "@name") {
      facts.name = std::move(value);
    } else if (key == "@description") {
      facts.description = std::move(value);
    } else if (key == "@driver") {
      facts.driver = std::move(value);
    } else if (key == "@activePort") {
      facts.activePort = std::move(value);
    } else if (key == "@port") {
      facts.ports.push_back(std::move(value));
    } else if (key == "@activeProfile") {
      facts.activeProfile = std::move(value);
    } else if (key.starts_with("card:")) {
      // The prefix and the @ names are matched on the raw key, before unescaping. A key written
      // "\x40name" therefore becomes a sink property called "@name" and does not set the name.
      facts.cardProperties.insert_or_assign(unescaped(key.substr(5)), std::move(value));
    } else {
      facts.properties.insert_or_assign(unescaped(key), std::move(value));
    }
  }
  return facts;
}

// The callers' formats pad to four digits but do not cut: 0x14 gives "0014" and 0x12345 gives
// "12345". At most eight digits and the terminator fit the buffer.
std::string hex(const char* format, std::uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// Changes ASCII letters only, whatever the locale.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// Uses the agent's own id parser, so the checks cover what becomes of the ids, not how their text
// is parsed.
std::optional<std::uint32_t> hardwareId(const PulseProperties& merged, std::string_view key) {
  const auto found = merged.find(key);
  if (found == merged.end()) {
    return std::nullopt;
  }
  return parsePulseHardwareId(found->second);
}

// Dereferences `vendor` and `product` wherever a model id is present. The caller must first have
// checked that a model id comes only with both ids.
void checkIdentification(const AudioDeviceReadings& readings,
                         std::optional<std::uint32_t> vendor,
                         std::optional<std::uint32_t> product) {
  const Device device(nullptr, readings);
  const DeviceTransport kind = device.transportType().value_or(DeviceTransport::unrecognised);
  const std::string& name = device.name();
  const std::string detail = readings.modelUid.value_or("(no model)");
  // For vendor 0x0d8c and product 0x14 the ids are "0D8C" and "0014", and the web name ends in "
  // (0d8c:0014)".
  if (kind == DeviceTransport::usb && readings.modelUid) {
    check(device.vendorId() == hex("%04X", *vendor) && device.deviceId() == hex("%04X", *product),
          "a USB device got other ids than its properties hold", detail);
    check(device.deviceWebName() ==
              name + " (" + lower(device.vendorId()) + ":" + lower(device.deviceId()) + ")",
          "a USB device's deviceWebName does not carry its ids", device.deviceWebName());
    // A USB web name carries the ids in place of the transport, so the last check does not apply.
    return;
  }
  if (kind == DeviceTransport::bluetooth && readings.modelUid) {
    // Vendor 0xffff and product 0 must come out as empty ids, not as "ffff" or "0000".
    check(device.vendorId() == (*vendor == 0xffff ? "" : hex("%04x", *vendor)) &&
              device.deviceId() == (*product == 0 ? "" : hex("%04x", *product)),
          "a Bluetooth device got other ids than its properties hold", detail);
    check(device.manufacturer().empty() || device.manufacturer() == readings.manufacturer,
          "a Bluetooth device's manufacturer changed", device.manufacturer());
  } else {
    // Also covers USB and Bluetooth devices that have no model id.
    check(device.vendorId().empty() && device.deviceId().empty(),
          "a device without a model id of its kind got ids", detail);
  }
  check(device.deviceWebName() == name + " (" + std::string(displayText(kind)) + ")",
        "a deviceWebName does not name the transport", device.deviceWebName());
}

// The device's entry as the host receives it: every text as written, invalid UTF-8 aside.
void checkWireEntry(const AudioDeviceReadings& readings) {
  const Device device(nullptr, readings);
  const MessageDevice entry{.unmanagedId = device.uid(),
                            .name = device.name(),
                            .shortName = device.manufacturer(),
                            .id = std::to_string(device.id()),
                            .vendorId = device.vendorId(),
                            .productId = device.deviceId(),
                            .deviceWebName = device.deviceWebName()};
  const std::string json = encodeJson(MessageApp<MessageDeviceStatus>{{entry}});
  // The parser owns the parsed document, so it has to outlive `payload` and the views read from
  // it.
  simdjson::dom::parser parser;
  simdjson::dom::element payload;
  // simdjson carries an earlier error through the chain, so this one check catches both invalid
  // JSON and a missing payload.
  check(parser.parse(json).at_pointer("/data/payload").get(payload) == simdjson::SUCCESS,
        "a device entry is not JSON", json);
  for (const auto& [key, text] :
       {std::pair{"unmanagedId", &entry.unmanagedId}, std::pair{"name", &entry.name},
        std::pair{"shortName", &entry.shortName},
        std::pair{"deviceWebName", &entry.deviceWebName}}) {
    std::string_view written;
    // Compared with the repaired text, since JSON cannot carry invalid UTF-8 as it stands.
    check(payload[key].get(written) == simdjson::SUCCESS && written == toValidUtf8(*text),
          "a device entry's text changed on the wire", json);
  }
}

}  // namespace
}  // namespace proctor

// libFuzzer calls this repeatedly in one process; everything is built anew from the input, so no
// run depends on another. The checks on the readings come first because the device checks rely on
// them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace proctor;
  const PulseDeviceFacts facts =
      parseFacts(std::string_view(reinterpret_cast<const char*>(data), size));
  AudioDeviceReadings readings = pulseDeviceReadings(facts);
  // The input has no key for the object id, so a fixed one is set.
  readings.objectId = 7;

  const PulseProperties merged = mergedPulseProperties(facts);
  const auto vendor = hardwareId(merged, "device.vendor.id");
  const auto product = hardwareId(merged, "device.product.id");
  check(readings.uid == facts.name, "the uid is not the sink's name");
  check(readings.name == (facts.description.empty() ? "<Unknown Device Name>" : facts.description),
        "the name is not the sink's description");
  // A code that maps to no known kind is accepted only if it is kTransportUnknown itself.
  if (readings.transportCode) {
    check(deviceTransportFromCode(*readings.transportCode) != DeviceTransport::unrecognised ||
              *readings.transportCode == kTransportUnknown,
          "a transport code of no kind");
  }
  // Has to stay ahead of the code below and of checkIdentification, which dereference both ids
  // once a model id exists.
  check(readings.modelUid.has_value() == (vendor && product),
        "a model id without both ids, or both ids without a model id");
  if (readings.modelUid) {
    const bool bluetooth = readings.transportCode == kTransportBluetooth ||
                           readings.transportCode == kTransportBluetoothLe;
    // Bluetooth puts the product first, in lower case: "0014 0d8c". Other transports end in vendor
    // then product, in upper case: ":0D8C:0014".
    const std::string expected = bluetooth
                                     ? hex("%04x", *product) + " " + hex("%04x", *vendor)
                                     : ":" + hex("%04X", *vendor) + ":" + hex("%04X", *product);
    // A Bluetooth model id must match as a whole; for the others only the ending is compared, as
    // other text may come before it.
    check(bluetooth ? *readings.modelUid == expected : readings.modelUid->ends_with(expected),
          "the model id does not hold the ids", *readings.modelUid);
  }
  checkIdentification(readings, vendor, product);
  checkWireEntry(readings);
  return 0;
}
