// The records of the host channel and their compact one-line JSON form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/output.h"
#include "environment/environment_status.h"

namespace proctor {

struct MessageDevice {
  std::string unmanagedId;
  std::string name;
  std::string shortName;
  std::string id;
  bool isActive = false;
  bool isAuthorized = false;
  std::string vendorId;
  std::string productId;
  std::string deviceWebName;
};

struct MessageProcess {
  std::string name;
  bool isActive = false;
  bool isAuthorized = false;
  std::string id;
};

struct MessageDevices {
  static constexpr std::string_view kType = "available-devices";
  std::vector<MessageDevice> payload;
};

struct MessageDeviceStatus {
  static constexpr std::string_view kType = "device-status";
  MessageDevice payload;
};

struct MessageProcessList {
  static constexpr std::string_view kType = "forbidden-program";
  std::vector<MessageProcess> payload;
};

struct MessageCurrentPath {
  static constexpr std::string_view kType = "current-path";
  std::string payload;
};

struct MessageCurrentVersion {
  static constexpr std::string_view kType = "current-version";
  std::string payload;
};

// Sent only to a host that asked for it.
struct MessageEnvironmentStatus {
  static constexpr std::string_view kType = "environment-status";
  EnvironmentStatus payload;
};

// The application-message envelope around one payload record.
template <typename Payload>
struct MessageApp {
  static constexpr std::string_view kType = "app.message";
  Payload data;
};

void writeJson(JsonWriter& writer, const MessageDevice& record);
void writeJson(JsonWriter& writer, const MessageProcess& record);
void writeJson(JsonWriter& writer, const MessageDevices& record);
void writeJson(JsonWriter& writer, const MessageDeviceStatus& record);
void writeJson(JsonWriter& writer, const MessageProcessList& record);
void writeJson(JsonWriter& writer, const MessageCurrentPath& record);
void writeJson(JsonWriter& writer, const MessageCurrentVersion& record);
void writeJson(JsonWriter& writer, const EnvironmentStatus& record);
void writeJson(JsonWriter& writer, const MessageEnvironmentStatus& record);

template <typename Payload>
void writeJson(JsonWriter& writer, const MessageApp<Payload>& record);

// The compact JSON text of `record`, without a line feed.
template <typename Record>
std::string encodeJson(const Record& record);

// Writes `record` as one line of the host channel, secrets masked; any thread, as sendLog.
template <typename Record>
void sendMessage(const Record& record);

}  // namespace proctor

#include "host/messages_inl.h"
