/*
 * Writes the agent's outgoing records as JSON through a JsonWriter, with an overload of writeJson
 * for each record type. Records with a payload share one envelope of `type`, `payload` and an
 * optional `requestId`, and the payload is either a plain string or written by its own overload.
 * Reply overloads send the same type and payload as the bare record but pass the request's id
 * along. Keys go out in the order of the calls, and each begin call needs its matching end call.
 */
#include "host/messages.h"

#include <optional>

#include "base/json_writer.h"

namespace proctor {

namespace {

// Writes a list of records as an array, each entry through its own overload. It must stand before
// writePayloadRecord, whose call finds it by ordinary lookup in this unnamed namespace; the
// overloads for single records are found through the namespace of their arguments.
template <typename Entry>
void writeJson(JsonWriter& writer, const std::vector<Entry>& entries) {
  writer.beginArray();
  for (const auto& entry : entries) {
    writeJson(writer, entry);
  }
  writer.endArray();
}

// Strings need this separate helper because no writeJson overload here takes one.
void writeStrings(JsonWriter& writer, const std::vector<std::string>& texts) {
  writer.beginArray();
  for (const auto& text : texts) {
    writer.string(text);
  }
  writer.endArray();
}

// The shared envelope. Bare records leave `requestId` at its default of none, and Reply overloads
// supply it, so both forms stay alike in everything else.
template <typename Payload>
void writePayloadRecord(JsonWriter& writer,
                        std::string_view type,
                        const Payload& payload,
                        const std::optional<std::string>& requestId = std::nullopt) {
  writer.beginObject();
  writer.member("type", type);
  writer.key("payload");
  // Decided at compile time: the branch not taken is discarded, so a string payload needs no
  // writeJson overload and a record payload need not convert to text.
  if constexpr (std::is_convertible_v<const Payload&, std::string_view>) {
    writer.string(payload);
  } else {
    writeJson(writer, payload);
  }
  writer.memberIfPresent("requestId", requestId);
  writer.endObject();
}

// A section's verdict and evidence; the displays' section also has its count.
void writeSection(JsonWriter& writer,
                  std::string_view name,
                  const EnvironmentSection& section,
                  std::optional<int> count = std::nullopt) {
  writer.key(name);
  writer.beginObject();
  writer.member("verdict", verdictName(section.verdict));
  // Tests whether a count was given, not whether it is zero, so displays with none connected still
  // show a count of 0.
  if (count) {
    writer.key("count");
    // The writer takes an unsigned number, so the count must not be negative; judging fills it
    // from a container's size, which never is.
    writer.unsignedNumber(static_cast<std::uint64_t>(*count));
  }
  writer.key("evidence");
  writer.beginArray();
  for (const auto& sentence : section.evidence) {
    writer.string(sentence);
  }
  writer.endArray();
  writer.endObject();
}

}  // namespace

// One device as a bare object without an envelope, so that it can be an element of a list. The key
// names are what the host reads, so renaming one changes the protocol.
void writeJson(JsonWriter& writer, const MessageDevice& record) {
  writer.beginObject();
  writer.member("unmanagedId", record.unmanagedId);
  writer.member("name", record.name);
  writer.member("shortName", record.shortName);
  writer.member("id", record.id);
  writer.member("isActive", record.isActive);
  writer.member("isAuthorized", record.isAuthorized);
  writer.member("vendorId", record.vendorId);
  writer.member("productId", record.productId);
  writer.member("deviceWebName", record.deviceWebName);
  writer.endObject();
}

// Like a device, a process is written without `type`, which belongs to the message around it.
void writeJson(JsonWriter& writer, const MessageProcess& record) {
  writer.beginObject();
  writer.member("name", record.name);
  writer.member("isActive", record.isActive);
  writer.member("isAuthorized", record.isAuthorized);
  writer.member("id", record.id);
  writer.endObject();
}

// The type name comes from the record's own constant, which the Reply overload uses too, so the
// two cannot drift apart.
void writeJson(JsonWriter& writer, const MessageDevices& record) {
  writePayloadRecord(writer, MessageDevices::kType, record.payload);
}

void writeJson(JsonWriter& writer, const MessageDeviceStatus& record) {
  writePayloadRecord(writer, MessageDeviceStatus::kType, record.payload);
}

void writeJson(JsonWriter& writer, const MessageProcessList& record) {
  writePayloadRecord(writer, MessageProcessList::kType, record.payload);
}

void writeJson(JsonWriter& writer, const MessageCurrentPath& record) {
  writePayloadRecord(writer, MessageCurrentPath::kType, record.payload);
}

void writeJson(JsonWriter& writer, const MessageCurrentVersion& record) {
  writePayloadRecord(writer, MessageCurrentVersion::kType, record.payload);
}

// The sections are members of one object, in a fixed order. Only the displays pass a count, so the
// other sections have no `count` key. A new section of the status must be added here to reach the
// host.
void writeJson(JsonWriter& writer, const EnvironmentStatus& record) {
  writer.beginObject();
  writeSection(writer, "virtualMachine", record.virtualMachine);
  writeSection(writer, "remoteAccess", record.remoteAccess);
  writeSection(writer, "screenCapture", record.screenCapture);
  writeSection(writer, "displays", record.displays, record.displayCount);
  writeSection(writer, "agent", record.agent);
  writer.endObject();
}

void writeJson(JsonWriter& writer, const MessageEnvironmentStatus& record) {
  writePayloadRecord(writer, MessageEnvironmentStatus::kType, record.payload);
}

// `protocol` goes out as a JSON number and `commands` as an array of strings.
void writeJson(JsonWriter& writer, const MessageHelloPayload& record) {
  writer.beginObject();
  writer.key("protocol");
  writer.unsignedNumber(record.protocol);
  writer.member("version", record.version);
  writer.key("commands");
  writeStrings(writer, record.commands);
  writer.endObject();
}

void writeJson(JsonWriter& writer, const MessageHello& record) {
  writePayloadRecord(writer, MessageHello::kType, record.payload);
}

// A pong has no payload, so it does not use the shared envelope, which would write a `payload`
// key.
void writeJson(JsonWriter& writer, const MessagePong& /*record*/) {
  writer.beginObject();
  writer.member("type", MessagePong::kType);
  writer.endObject();
}

// Only the inner object; the overload for the whole message puts it under `payload` with the type
// beside it.
void writeJson(JsonWriter& writer, const MessageKillResultPayload& record) {
  writer.beginObject();
  writer.member("id", record.id);
  writer.member("outcome", record.outcome);
  writer.member("name", record.name);
  writer.endObject();
}

void writeJson(JsonWriter& writer, const MessageKillResult& record) {
  writePayloadRecord(writer, MessageKillResult::kType, record.payload);
}

// The rejected command, the reason and the message are separate members, so a reader need not take
// the reason out of a sentence.
void writeJson(JsonWriter& writer, const MessageRejectionPayload& record) {
  writer.beginObject();
  writer.member("command", record.command);
  writer.member("reason", record.reason);
  writer.member("message", record.message);
  writer.endObject();
}

void writeJson(JsonWriter& writer, const MessageRejection& record) {
  writePayloadRecord(writer, MessageRejection::kType, record.payload);
}

void writeJson(JsonWriter& writer, const MessageReadyPayload& record) {
  writer.beginObject();
  writer.member("rules", record.rules);
  writer.endObject();
}

void writeJson(JsonWriter& writer, const MessageReady& record) {
  writePayloadRecord(writer, MessageReady::kType, record.payload);
}

// `record.record` is the message inside the reply. Its payload is passed on directly, because
// writing the whole message would nest a second envelope and leave no place for the id.
void writeJson(JsonWriter& writer, const Reply<MessageDevices>& record) {
  writePayloadRecord(writer, MessageDevices::kType, record.record.payload, record.requestId);
}

void writeJson(JsonWriter& writer, const Reply<MessageCurrentPath>& record) {
  writePayloadRecord(writer, MessageCurrentPath::kType, record.record.payload, record.requestId);
}

void writeJson(JsonWriter& writer, const Reply<MessageCurrentVersion>& record) {
  writePayloadRecord(writer, MessageCurrentVersion::kType, record.record.payload, record.requestId);
}

void writeJson(JsonWriter& writer, const Reply<MessageHello>& record) {
  writePayloadRecord(writer, MessageHello::kType, record.record.payload, record.requestId);
}

// Written by hand like the bare pong, with the id as the only addition.
void writeJson(JsonWriter& writer, const Reply<MessagePong>& record) {
  writer.beginObject();
  writer.member("type", MessagePong::kType);
  writer.member("requestId", record.requestId);
  writer.endObject();
}

void writeJson(JsonWriter& writer, const Reply<MessageKillResult>& record) {
  writePayloadRecord(writer, MessageKillResult::kType, record.record.payload, record.requestId);
}

// Passing the id lets the host match a rejection to the command that caused it.
void writeJson(JsonWriter& writer, const Reply<MessageRejection>& record) {
  writePayloadRecord(writer, MessageRejection::kType, record.record.payload, record.requestId);
}

// The status keeps the same type with or without an id, so the host can read requested and
// periodic reports alike.
void writeJson(JsonWriter& writer, const Reply<MessageEnvironmentStatus>& record) {
  writePayloadRecord(writer, MessageEnvironmentStatus::kType, record.record.payload,
                     record.requestId);
}

}  // namespace proctor
