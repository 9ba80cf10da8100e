// The records of the host channel and their compact one-line JSON form.
#pragma once

#include <cstdint>
#include <optional>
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

// What the agent supports, in answer to "hello".
struct MessageHelloPayload {
  std::uint64_t protocol = 0;
  std::string version;
  std::vector<std::string> commands;
};

struct MessageHello {
  static constexpr std::string_view kType = "hello";
  MessageHelloPayload payload;
};

struct MessagePong {
  static constexpr std::string_view kType = "pong";
};

// What became of one "kill-program".
struct MessageKillResultPayload {
  std::string id;
  // ended, notRunning, refusedOwn, refusedAncestor, notPermitted, failed.
  std::string outcome;
  // The application's name; empty when no process had the id.
  std::string name;
};

struct MessageKillResult {
  static constexpr std::string_view kType = "kill-program";
  MessageKillResultPayload payload;
};

// A line or command the agent does not carry out, and why.
struct MessageRejectionPayload {
  // The command's name; empty when the line named none.
  std::string command;
  // malformedLine, notACommand, unknownCommand, invalidPayload, invalidRequestId.
  std::string reason;
  // The same for people.
  std::string message;
};

struct MessageRejection {
  static constexpr std::string_view kType = "rejected";
  MessageRejectionPayload payload;
};

struct MessageReadyPayload {
  // received, failed, notConfigured.
  std::string rules;
};

struct MessageReady {
  static constexpr std::string_view kType = "ready";
  MessageReadyPayload payload;
};

// A record answering a command that carried a request id: the record's members and, beside
// them, `requestId`.
template <typename Record>
struct Reply {
  static constexpr std::string_view kType = Record::kType;
  Record record;
  std::string requestId;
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
void writeJson(JsonWriter& writer, const MessageHelloPayload& record);
void writeJson(JsonWriter& writer, const MessageHello& record);
void writeJson(JsonWriter& writer, const MessagePong& record);
void writeJson(JsonWriter& writer, const MessageKillResultPayload& record);
void writeJson(JsonWriter& writer, const MessageKillResult& record);
void writeJson(JsonWriter& writer, const MessageRejectionPayload& record);
void writeJson(JsonWriter& writer, const MessageRejection& record);
void writeJson(JsonWriter& writer, const MessageReadyPayload& record);
void writeJson(JsonWriter& writer, const MessageReady& record);
void writeJson(JsonWriter& writer, const Reply<MessageDevices>& record);
void writeJson(JsonWriter& writer, const Reply<MessageCurrentPath>& record);
void writeJson(JsonWriter& writer, const Reply<MessageCurrentVersion>& record);
void writeJson(JsonWriter& writer, const Reply<MessageHello>& record);
void writeJson(JsonWriter& writer, const Reply<MessagePong>& record);
void writeJson(JsonWriter& writer, const Reply<MessageKillResult>& record);
void writeJson(JsonWriter& writer, const Reply<MessageRejection>& record);
void writeJson(JsonWriter& writer, const Reply<MessageEnvironmentStatus>& record);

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
