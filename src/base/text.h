// Byte-level text helpers: ASCII case, hexadecimal digits, percent-encoding, fields. They treat
// bytes at or above 0x80 as opaque, whatever the process locale.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace proctor {

// 'A'-'Z' become 'a'-'z'; every other byte stays.
char asciiToLower(char c);
std::string asciiLower(std::string_view text);
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);
bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix);

// The value of one hexadecimal digit of either case, or none.
std::optional<unsigned> hexDigitValue(char c);
// `digits` (one or more hexadecimal digits of either case, nothing else) as a number; none when
// empty, holding another character, or beyond 64 bits.
std::optional<std::uint64_t> parseHex(std::string_view digits);

enum class HexCase { lower, upper };
// `value` in hexadecimal, zero-padded to at least `minDigits` digits.
std::string formatHex(std::uint64_t value, std::size_t minDigits, HexCase letterCase);

// `text` with every byte percent-encoded (upper-case digits) but RFC 3986's unreserved
// characters (ASCII letters, digits, "-._~") and those in `alsoKept`.
std::string percentEncode(std::string_view text, std::string_view alsoKept = {});

// `text` without the blanks (space, tab, CR, LF) at either end.
std::string_view trimBlanks(std::string_view text);

// Cuts the first field of `text` (up to `separator`, or all of it) and the separator after it
// off `text`, and returns the field.
std::string_view takeField(std::string_view& text, char separator);

// Every field of `text` between occurrences of `separator`, empty ones included: "a,,b," gives
// "a", "", "b" and "".
std::vector<std::string_view> splitText(std::string_view text, char separator);

// `text` as a whole decimal number; none when it holds anything else.
template <typename Number>
std::optional<Number> parseNumber(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace proctor
