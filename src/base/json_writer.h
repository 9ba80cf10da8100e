// A compact JSON writer for the wire form: no whitespace, "/" written as "\/", non-ASCII as raw
// UTF-8, control characters escaped. Invalid UTF-8 in a text becomes U+FFFD; writing never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace proctor {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : m_out(out) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  void string(std::string_view text);
  void boolean(bool value);
  void unsignedNumber(std::uint64_t value);

  // Shorthands for one member.
  void member(std::string_view name, std::string_view text) {
    key(name);
    string(text);
  }
  void member(std::string_view name, const char* text) { member(name, std::string_view(text)); }
  void member(std::string_view name, bool value) {
    key(name);
    boolean(value);
  }
  // Nothing when `text` holds none.
  void memberIfPresent(std::string_view name, const std::optional<std::string>& text) {
    if (text) {
      member(name, *text);
    }
  }

 private:
  void separate();
  void open(char bracket);
  void close(char bracket);

  std::string& m_out;
  bool m_needsComma = false;
};

// Appends `text` as a JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view text);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string toValidUtf8(std::string_view text);

bool isValidUtf8(std::string_view text);

}  // namespace proctor
