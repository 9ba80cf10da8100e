// What a PulseAudio or PipeWire sink or source tells about itself, mapped to device readings.
// Pure functions, free of libpulse, so that property sets can be tested and fuzzed directly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_devices.h"

namespace proctor {

using PulseProperties = std::map<std::string, std::string, std::less<>>;

// The facts of one sink or source as the sound server reports them.
struct PulseDeviceFacts {
  std::string name = {};
  std::string description = {};
  // The sink's or source's own property list.
  PulseProperties properties = {};
  // The property list of its card; empty when it has none. PipeWire keeps the udev and BlueZ
  // keys here rather than on the sink.
  PulseProperties cardProperties = {};
  // The server module that made it, such as "module-null-sink.c".
  std::string driver = {};
  std::string activePort = {};
  std::vector<std::string> ports = {};
  // The active profile of its card.
  std::string activeProfile = {};
};

// The device's own properties, completed by its card's.
PulseProperties mergedPulseProperties(const PulseDeviceFacts& facts);

// A vendor or product id in any form servers write it ("0b0e", "0x0b0e", "bluetooth:004c",
// "usb:046d"); none for anything else.
std::optional<std::uint32_t> parsePulseHardwareId(std::string_view text);

// The transport code of the first kind that matches; none when the server gives no bus, class
// or form factor and nothing else tells the kind.
std::optional<std::uint32_t> pulseTransportCode(const PulseDeviceFacts& facts,
                                                const PulseProperties& merged);

// "<product>:VVVV:PPPP" (upper-case hex, each line terminator of the product name a blank), or
// "pppp vvvv" (product first, lower-case hex) for Bluetooth; none unless both ids are known.
std::optional<std::string> pulseModelId(const PulseDeviceFacts& facts,
                                        const PulseProperties& merged,
                                        std::optional<std::uint32_t> transport);

// Every reading but the object id and whether the device is the default output, which only
// the layer knows.
AudioDeviceReadings pulseDeviceReadings(const PulseDeviceFacts& facts);

// Names PipeWire gives when there is no real default or no real device.
bool isPulsePlaceholderSink(std::string_view name);

}  // namespace proctor
