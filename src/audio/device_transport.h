// How an audio device is attached, and the text the host and the popover show for it.
#pragma once

#include <cstdint>
#include <string_view>

namespace proctor {

enum class DeviceTransport {
  unrecognised,
  builtIn,
  aggregate,
  virtualDevice,
  pci,
  usb,
  fireWire,
  bluetooth,
  bluetoothLe,
  hdmi,
  displayPort,
  airPlay,
  avb,
  thunderbolt,
};

// The kind for a transport code of the audio-device layer; unrecognised for unknown codes.
DeviceTransport deviceTransportFromCode(std::uint32_t code);

// "Built-In", "USB", ...; "Unknown" for an unrecognised kind.
std::string_view displayText(DeviceTransport transport);

}  // namespace proctor
