/*
 * Turns JSON replies into records, and one record back into a registration body. A decoder parses
 * the text with simdjson, wraps the object in a FieldReader and asks it for members by key. The
 * reader does not stop at a problem but remembers the first one, so a record may be used only
 * after error() has been found empty. The array decoders share decodeArray, which makes this check
 * for each element. Parsed values live in the simdjson parser, which must therefore outlive the
 * reader; the finished records hold copies.
 */
#include "policy/records_json.h"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unordered_set>
#include <utility>

#include "base/json_writer.h"
#include "base/text.h"

namespace proctor {

namespace {

using simdjson::dom::element;
using simdjson::dom::object;

Failure decodeFailure(std::string text) {
  return Failure{FailureKind::decode, std::move(text)};
}

// Leaves `out` untouched when it returns false. 7 and 7.0 both give 7 and 1e3 gives 1000, while
// 1.5, -1 and 4294967296 are refused.
bool toUnsigned32(element value, std::uint32_t& out) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t integer = 0;
  if (value.get_uint64().get(integer) == simdjson::SUCCESS) {
    if (integer > kMax) {
      return false;
    }
    out = static_cast<std::uint32_t>(integer);
    return true;
  }
  // A number written with a fraction or exponent counts when it is a whole number in range.
  double number = 0;
  // The range is tested before the cast below because converting an out-of-range double to an
  // integer is undefined behaviour.
  if (value.is_double() && value.get_double().get(number) == simdjson::SUCCESS && number >= 0 &&
      number <= kMax && std::floor(number) == number) {
    out = static_cast<std::uint32_t>(number);
    return true;
  }
  return false;
}

// Reads the members of one object, keeping the first problem found.
class FieldReader {
 public:
  explicit FieldReader(object fields) : m_fields(fields) {}

  const std::string& error() const { return m_error; }

  // A text, an unsigned 32-bit integer or a boolean.
  template <typename T>
  void required(std::string_view key, T& out) {
    // Only a required key passes a null on to read(), which then reports a wrong type, not a
    // missing key.
    if (auto value = find(key, true)) {
      read(key, *value, out);
    }
  }
  template <typename T>
  void optional(std::string_view key, std::optional<T>& out) {
    // Clears a default the field may carry: deviceWebName starts as an empty string, but an absent
    // or null key must leave it without a value.
    out.reset();
    if (auto value = find(key, false)) {
      // read() fills the value that emplace() creates. If the type is wrong, that value stays in
      // place, and only error() shows that it was not read.
      read(key, *value, out.emplace());
    }
  }

 private:
  // The member's value; none when absent, or when null and the key is optional.
  std::optional<element> find(std::string_view key, bool isRequired) {
    element value;
    if (!lastMember(key, value)) {
      if (isRequired) {
        fail(key, "is missing");
      }
      return std::nullopt;
    }
    if (value.is_null() && !isRequired) {
      return std::nullopt;
    }
    return value;
  }
  // Where a key occurs more than once, its last occurrence counts, as in most JSON readers.
  bool lastMember(std::string_view key, element& value) const {
    bool found = false;
    // The scan runs to the end instead of stopping at a match, so {"id":1,"id":2} gives 2;
    // simdjson's own key lookup would return the first match.
    for (const auto member : m_fields) {
      if (member.key == key) {
        value = member.value;
        found = true;
      }
    }
    return found;
  }
  // The overload is picked by the type of the record's field, so changing that type also changes
  // which JSON type is accepted.
  void read(std::string_view key, element value, std::string& out) {
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS) {
      fail(key, "is not a string");
      return;
    }
    // The view points into the parser's memory, so the text is copied for the record to outlive
    // the parser.
    out.assign(text);
  }
  void read(std::string_view key, element value, std::uint32_t& out) {
    if (!toUnsigned32(value, out)) {
      fail(key, "is not an unsigned 32-bit integer");
    }
  }
  void read(std::string_view key, element value, bool& out) {
    if (value.get_bool().get(out) != simdjson::SUCCESS) {
      fail(key, "is not a boolean");
    }
  }
  void fail(std::string_view key, std::string_view problem) {
    // Later problems are dropped. Which one is first depends on the order in which the decoder
    // asks for keys, not on their order in the JSON. The message names the key but not its value.
    if (m_error.empty()) {
      m_error.append("key ").append(key).append(" ").append(problem);
    }
  }

  object m_fields;
  std::string m_error;
};

// Parses `json` and hands each element of its top-level array to `decodeOne`.
template <typename T, typename DecodeOne>
Result<std::vector<T>> decodeArray(std::string_view json, DecodeOne decodeOne) {
  // Declared here so that it lives through the whole loop: `root`, `elements` and `fields` all
  // refer to memory it owns.
  simdjson::dom::parser parser;
  element root;
  if (auto error = parser.parse(json.data(), json.size()).get(root); error) {
    return decodeFailure(std::string("the reply is not JSON: ") + simdjson::error_message(error));
  }
  simdjson::dom::array elements;
  if (root.get_array().get(elements) != simdjson::SUCCESS) {
    return decodeFailure("the reply is not a JSON array");
  }
  // An empty array skips the loop and succeeds with an empty list.
  std::vector<T> records;
  std::size_t index = 0;
  for (element item : elements) {
    const std::string position = "element " + std::to_string(index) + ": ";
    object fields;
    if (item.get_object().get(fields) != simdjson::SUCCESS) {
      return decodeFailure(position + "not an object");
    }
    FieldReader reader(fields);
    T record = decodeOne(reader);
    // Checked after decodeOne, which returns a record even when a member could not be read.
    // Returning here also discards the elements already decoded; the position counts from 0, as in
    // "element 2: key id is missing".
    if (!reader.error().empty()) {
      return decodeFailure(position + reader.error());
    }
    records.push_back(std::move(record));
    ++index;
  }
  return records;
}

// Space is refused too. Bytes from 0x80 up fail whether char is signed (negative, so below 0x21)
// or unsigned (above 0x7e). An empty text passes, so decodeToken tests for that separately.
bool isVisibleAscii(std::string_view text) {
  for (const char c : text) {
    if (c < 0x21 || c > 0x7e) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<Token> decodeToken(std::string_view json) {
  simdjson::dom::parser parser;
  element root;
  if (auto error = parser.parse(json.data(), json.size()).get(root); error) {
    return decodeFailure(std::string("the reply is not JSON: ") + simdjson::error_message(error));
  }
  object fields;
  if (root.get_object().get(fields) != simdjson::SUCCESS) {
    return decodeFailure("the reply is not a JSON object");
  }
  FieldReader reader(fields);
  Token token;
  reader.required("access_token", token.access_token);
  reader.optional("refresh_expires_in", token.refresh_expires_in);
  reader.optional("refresh_token", token.refresh_token);
  // Must come before the test for an empty token: a missing or mistyped access_token also leaves
  // the field empty and would be reported with the wrong reason.
  if (!reader.error().empty()) {
    return decodeFailure(reader.error());
  }
  if (token.access_token.empty()) {
    return decodeFailure("key access_token is empty");
  }
  if (!isVisibleAscii(token.access_token)) {
    return decodeFailure("key access_token holds a character other than visible ASCII");
  }
  return token;
}

Result<std::vector<ForbiddenProcessRule>> decodeProcesses(std::string_view json) {
  // The lambda need not look for errors itself, because decodeArray inspects the reader after each
  // call.
  return decodeArray<ForbiddenProcessRule>(json, [](FieldReader& reader) {
    ForbiddenProcessRule process;
    reader.required("id", process.id);
    reader.required("processName", process.processName);
    reader.required("softwareName", process.softwareName);
    return process;
  });
}

std::size_t removeRepeatedRules(std::vector<ForbiddenProcessRule>& rules) {
  std::unordered_set<std::string> seen;
  seen.reserve(rules.size());
  // Tells whether a name was seen before and records it in the same step, so it must run exactly
  // once per rule.
  const auto repeated = [&seen](const ForbiddenProcessRule& rule) {
    const std::string_view name = rule.processName;
    // For pure ASCII, the root-locale mapping changes only A to Z, so this shortcut gives the same
    // key as ICU would. Both paths must agree because they share `seen`: a name spelled with the
    // Kelvin sign (U+212A) lower-cases to a plain "k" and has to match its ASCII spelling.
    if (std::all_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      return !seen.insert(asciiLower(name)).second;
    }
    std::string lowerCased;
    icu::UnicodeString::fromUTF8(
        icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lowerCased);
    return !seen.insert(std::move(lowerCased)).second;
  };
  // In list order, so that the first of each name stays.
  std::size_t kept = 0;
  // Compacts in place. For A, a, B the second is skipped and B moves to slot 1, leaving kept = 2
  // and removed = 1.
  for (std::size_t index = 0; index < rules.size(); ++index) {
    if (repeated(rules[index])) {
      continue;
    }
    // Avoids moving a rule onto itself, which could lose its strings.
    if (kept != index) {
      rules[kept] = std::move(rules[index]);
    }
    ++kept;
  }
  // Taken before the resize, which cuts off the moved-from tail and changes size().
  const std::size_t removed = rules.size() - kept;
  rules.resize(kept);
  return removed;
}

Result<std::vector<DeviceRegistryEntry>> decodeDeviceRegistries(std::string_view json) {
  return decodeArray<DeviceRegistryEntry>(json, [](FieldReader& reader) {
    DeviceRegistryEntry record;
    reader.optional("id", record.id);
    reader.required("brand", record.brand);
    reader.required("model", record.model);
    reader.required("vendorId", record.vendorId);
    reader.required("deviceId", record.deviceId);
    reader.optional("deviceType", record.deviceType);
    reader.optional("deviceWebName", record.deviceWebName);
    reader.required("approved", record.approved);
    reader.optional("machineIdentification", record.machineIdentification);
    return record;
  });
}

std::string encodeRegistration(const DeviceRegistryEntry& record) {
  std::string body;
  JsonWriter writer(body);
  writer.beginArray();
  writer.beginObject();
  // A record without an id gets no "id" key at all, rather than a null or 0.
  if (record.id) {
    writer.key("id");
    writer.unsignedNumber(*record.id);
  }
  writer.member("brand", record.brand);
  writer.member("model", record.model);
  writer.member("vendorId", record.vendorId);
  writer.member("deviceId", record.deviceId);
  writer.memberIfPresent("deviceType", record.deviceType);
  writer.memberIfPresent("deviceWebName", record.deviceWebName);
  writer.member("approved", record.approved);
  writer.memberIfPresent("machineIdentification", record.machineIdentification);
  writer.endObject();
  writer.endArray();
  return body;
}

}  // namespace proctor
