// The machine's audio devices, their defaults and change notifications.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proctor {

// Four-character transport codes, as sound systems conventionally name them.
constexpr std::uint32_t transportCode(const char (&fourCharacters)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(fourCharacters[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(fourCharacters[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(fourCharacters[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(fourCharacters[3]));
}

inline constexpr std::uint32_t kTransportBuiltIn = transportCode("bltn");
inline constexpr std::uint32_t kTransportAggregate = transportCode("grup");
inline constexpr std::uint32_t kTransportVirtual = transportCode("virt");
inline constexpr std::uint32_t kTransportPci = transportCode("pci ");
inline constexpr std::uint32_t kTransportUsb = transportCode("usb ");
inline constexpr std::uint32_t kTransportFireWire = transportCode("1394");
inline constexpr std::uint32_t kTransportBluetooth = transportCode("blue");
inline constexpr std::uint32_t kTransportBluetoothLe = transportCode("blea");
inline constexpr std::uint32_t kTransportHdmi = transportCode("hdmi");
inline constexpr std::uint32_t kTransportDisplayPort = transportCode("dprt");
inline constexpr std::uint32_t kTransportAirPlay = transportCode("airp");
inline constexpr std::uint32_t kTransportAvb = transportCode("eavb");
inline constexpr std::uint32_t kTransportThunderbolt = transportCode("thun");
inline constexpr std::uint32_t kTransportUnknown = transportCode("unkn");

// The name of a device whose name cannot be read and was never seen.
inline constexpr std::string_view kUnknownDeviceName = "<Unknown Device Name>";

// What one device reports about itself at the moment it is read.
struct AudioDeviceReadings {
  std::uint32_t objectId = 0;
  std::optional<std::string> uid = {};
  // When the name cannot be read: the name first seen for the device, else
  // "<Unknown Device Name>".
  std::string name = {};
  std::optional<std::uint32_t> transportCode = {};
  std::optional<std::string> manufacturer = {};
  std::optional<std::string> modelUid = {};
  bool isDefaultSystemOutput = false;
  friend bool operator==(const AudioDeviceReadings&, const AudioDeviceReadings&) = default;
};

// A device as the layer hands it out: its object id, stable while the agent runs.
struct AudioDeviceRef {
  std::uint32_t objectId = 0;
  friend bool operator==(const AudioDeviceRef&, const AudioDeviceRef&) = default;
};

// Receives the layer's notifications, always on the main thread.
class AudioDeviceObserver {
 public:
  virtual ~AudioDeviceObserver() = default;
  virtual void defaultSystemOutputChanged() = 0;
  virtual void defaultOutputChanged() = 0;
  virtual void deviceListChanged(const std::vector<AudioDeviceRef>& added,
                                 const std::vector<AudioDeviceRef>& removed) = 0;
  // Devices that stay the same devices (same object ids) but read differently now, such as a
  // headset whose profile changed.
  virtual void devicesChanged(const std::vector<AudioDeviceRef>& changed) = 0;
};

// Queries answer from the layer's snapshot and are made on the main thread.
class AudioDevices {
 public:
  virtual ~AudioDevices() = default;
  // Every device with at least one output channel.
  virtual std::vector<AudioDeviceRef> allOutputDevices() const = 0;
  virtual std::optional<AudioDeviceRef> defaultOutputDevice() const = 0;
  virtual std::optional<AudioDeviceRef> defaultSystemOutputDevice() const = 0;
  virtual bool isDefaultOutputDevice(AudioDeviceRef device) const = 0;
  virtual AudioDeviceReadings read(AudioDeviceRef device) const = 0;
  // Starts delivering notifications to `observer`, which must outlive this object.
  virtual void setObserver(AudioDeviceObserver* observer) = 0;
};

}  // namespace proctor
