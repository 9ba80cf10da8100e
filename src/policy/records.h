// The policy service's records: the access token, a forbidden-process rule and a registry entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace proctor {

// The identity provider's reply to a client-credentials request.
struct Token {
  std::string access_token;
  std::optional<std::uint32_t> refresh_expires_in;
  std::optional<std::string> refresh_token;
};

// One forbidden-process rule.
struct ForbiddenProcessRule {
  std::uint32_t id = 0;
  std::string processName;
  std::string softwareName;
  friend bool operator==(const ForbiddenProcessRule&, const ForbiddenProcessRule&) = default;
};

// One entry of the device registry.
struct DeviceRegistryEntry {
  std::optional<std::uint32_t> id;
  std::string brand;
  std::string model;
  std::string vendorId;
  std::string deviceId;
  std::optional<std::string> deviceType;
  std::optional<std::string> deviceWebName = std::string();
  bool approved = false;
  std::optional<std::string> machineIdentification;
  friend bool operator==(const DeviceRegistryEntry&, const DeviceRegistryEntry&) = default;
};

}  // namespace proctor
