// Transport kinds from the audio layer's four-character codes, and their display texts.
#include "audio/device_transport.h"

#include "platform/audio_devices.h"

namespace proctor {

// A new kind needs a case here, an enumerator and a text in displayText; until then its code falls
// to the default and the device is still listed, as "Unknown".
DeviceTransport deviceTransportFromCode(std::uint32_t code) {
  switch (code) {
    case kTransportBuiltIn:
      return DeviceTransport::builtIn;
    case kTransportAggregate:
      return DeviceTransport::aggregate;
    case kTransportVirtual:
      return DeviceTransport::virtualDevice;
    case kTransportPci:
      return DeviceTransport::pci;
    case kTransportUsb:
      return DeviceTransport::usb;
    case kTransportFireWire:
      return DeviceTransport::fireWire;
    // Kept apart from Bluetooth LE because Device::derive reads vendor and product ids from the
    // model for this kind only.
    case kTransportBluetooth:
      return DeviceTransport::bluetooth;
    case kTransportBluetoothLe:
      return DeviceTransport::bluetoothLe;
    case kTransportHdmi:
      return DeviceTransport::hdmi;
    case kTransportDisplayPort:
      return DeviceTransport::displayPort;
    case kTransportAirPlay:
      return DeviceTransport::airPlay;
    case kTransportAvb:
      return DeviceTransport::avb;
    case kTransportThunderbolt:
      return DeviceTransport::thunderbolt;
    default:
      return DeviceTransport::unrecognised;
  }
}

// The text becomes part of a device's web name, as in "Speakers (Built-In)", so changing one also
// changes what the host is sent. The views point to string literals and stay valid for the whole
// run.
std::string_view displayText(DeviceTransport transport) {
  // Has no default, so that compilers can warn about an enumerator without a text.
  switch (transport) {
    case DeviceTransport::unrecognised:
      return "Unknown";
    case DeviceTransport::builtIn:
      return "Built-In";
    case DeviceTransport::aggregate:
      return "Aggregate";
    case DeviceTransport::virtualDevice:
      return "Virtual";
    case DeviceTransport::pci:
      return "PCI";
    case DeviceTransport::usb:
      return "USB";
    case DeviceTransport::fireWire:
      return "FireWire";
    case DeviceTransport::bluetooth:
      return "Bluetooth";
    case DeviceTransport::bluetoothLe:
      return "Bluetooth LE";
    case DeviceTransport::hdmi:
      return "HDMI";
    case DeviceTransport::displayPort:
      return "DisplayPort";
    case DeviceTransport::airPlay:
      return "AirPlay";
    case DeviceTransport::avb:
      return "AVB";
    case DeviceTransport::thunderbolt:
      return "Thunderbolt";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "Unknown";
}

}  // namespace proctor
