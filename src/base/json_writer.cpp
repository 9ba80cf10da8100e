#include "base/json_writer.h"

#include <array>
#include <charconv>
#include <cstddef>

namespace proctor {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it starts with an invalid
// one. `invalidLength` then receives the length of its maximal ill-formed prefix (at least 1),
// the unit the Unicode standard replaces with one U+FFFD.
std::size_t validSequenceLength(std::string_view text, std::size_t& invalidLength) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) {
      low = 0xA0;
    } else if (lead == 0xED) {
      high = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) {
      low = 0x90;
    } else if (lead == 0xF4) {
      high = 0x8F;
    }
  } else {
    invalidLength = 1;
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= text.size()) {
      invalidLength = i;
      return 0;
    }
    const unsigned char continuation = byte(i);
    const unsigned char min = i == 1 ? low : 0x80;
    const unsigned char max = i == 1 ? high : 0xBF;
    if (continuation < min || continuation > max) {
      invalidLength = i;
      return 0;
    }
  }
  return length;
}

// Escape text for the bytes below 0x80 that JSON strings cannot hold as they are; empty for
// bytes written unchanged.
constexpr std::array<std::string_view, 128> makeEscapes() {
  std::array<std::string_view, 128> escapes{};
  constexpr std::string_view kControl[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  for (std::size_t i = 0; i < 32; ++i) {
    escapes[i] = kControl[i];
  }
  escapes['"'] = "\\\"";
  escapes['\\'] = "\\\\";
  escapes['/'] = "\\/";
  escapes[0x7F] = "\\u007f";
  return escapes;
}

constexpr auto kEscapes = makeEscapes();

// Bytes written unchanged: printable ASCII other than the three escaped characters. Everything
// else takes the slow path (an escape, or a UTF-8 sequence to check).
constexpr std::array<bool, 256> makePlainBytes() {
  std::array<bool, 256> plain{};
  for (std::size_t byte = 0; byte < 128; ++byte) {
    plain[byte] = kEscapes[byte].empty();
  }
  return plain;
}

constexpr auto kPlainBytes = makePlainBytes();

// Walks `text` in steps: one ASCII byte, one well-formed UTF-8 sequence, or one maximal
// ill-formed prefix. Calls `step(position, length, wellFormed)` for each; a step that returns
// false ends the walk.
template <typename Step>
void walkUtf8(std::string_view text, Step step) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 1;
    bool wellFormed = true;
    if (static_cast<unsigned char>(text[i]) >= 0x80) {
      std::size_t invalidLength = 0;
      length = validSequenceLength(text.substr(i), invalidLength);
      wellFormed = length > 0;
      if (!wellFormed) {
        length = invalidLength;
      }
    }
    if (!step(i, length, wellFormed)) {
      return;
    }
    i += length;
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t runStart = 0;
  walkUtf8(text, [&](std::size_t at, std::size_t length, bool wellFormed) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (wellFormed && (byte >= 0x80 || kPlainBytes[byte])) {
      return true;
    }
    out.append(text.substr(runStart, at - runStart));
    out.append(wellFormed ? kEscapes[byte] : kReplacementCharacter);
    runStart = at + length;
    return true;
  });
  out.append(text.substr(runStart));
  out.push_back('"');
}

bool isValidUtf8(std::string_view text) {
  bool valid = true;
  walkUtf8(text, [&](std::size_t, std::size_t, bool wellFormed) {
    valid = wellFormed;
    return wellFormed;
  });
  return valid;
}

std::string toValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  walkUtf8(text, [&](std::size_t at, std::size_t length, bool wellFormed) {
    out.append(wellFormed ? text.substr(at, length) : kReplacementCharacter);
    return true;
  });
  return out;
}

void JsonWriter::separate() {
  if (m_needsComma) {
    m_out.push_back(',');
  }
}

void JsonWriter::open(char bracket) {
  separate();
  m_out.push_back(bracket);
  m_needsComma = false;
}

void JsonWriter::close(char bracket) {
  m_out.push_back(bracket);
  m_needsComma = true;
}

void JsonWriter::beginObject() {
  open('{');
}

void JsonWriter::endObject() {
  close('}');
}

void JsonWriter::beginArray() {
  open('[');
}

void JsonWriter::endArray() {
  close(']');
}

void JsonWriter::key(std::string_view name) {
  separate();
  appendJsonString(m_out, name);
  m_out.push_back(':');
  m_needsComma = false;
}

void JsonWriter::string(std::string_view text) {
  separate();
  appendJsonString(m_out, text);
  m_needsComma = true;
}

void JsonWriter::boolean(bool value) {
  separate();
  m_out.append(value ? "true" : "false");
  m_needsComma = true;
}

void JsonWriter::unsignedNumber(std::uint64_t value) {
  separate();
  char digits[24];
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
  m_out.append(digits, result.ptr);
  m_needsComma = true;
}

}  // namespace proctor
