// Template definitions for messages.h.
#pragma once

#include "base/json_writer.h"
#include "base/secret_redaction.h"

namespace proctor {

template <typename Payload>
void writeJson(JsonWriter& writer, const MessageApp<Payload>& record) {
  writer.beginObject();
  writer.member("type", MessageApp<Payload>::kType);
  writer.key("data");
  writeJson(writer, record.data);
  writer.endObject();
}

template <typename Record>
std::string encodeJson(const Record& record) {
  std::string out;
  JsonWriter writer(out);
  writeJson(writer, record);
  return out;
}

template <typename Record>
void sendMessage(const Record& record) {
  std::string& line = detail::lineBuffer();
  line.clear();
  JsonWriter writer(line);
  writeJson(writer, record);
  // Reports carry names others choose (an application's name is the candidate's): a secret in
  // one is masked as in a log line.
  std::string redacted;
  std::string_view masked = logSecrets().redact(line, redacted);
  if (masked.data() != line.data()) {
    line.assign(masked);
  }
  line.push_back('\n');
  detail::writeLine(line);
}

}  // namespace proctor
