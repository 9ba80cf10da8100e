/*
 * Handles text byte by byte for ASCII case, hexadecimal, percent-encoding and field splitting,
 * without consulting the locale. No function keeps state: the case-blind comparisons fold both
 * sides through the same ASCII mapping, and the hexadecimal parser builds on the single-digit
 * reader. Functions that return string views copy no text, so the caller's buffer must outlive
 * their results.
 */
#include "base/text.h"

#include <algorithm>

namespace proctor {

namespace {

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

char asciiToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string asciiLower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), asciiToLower);
  return lower;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiToLower(x) == asciiToLower(y);
         });
}

bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equalsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

std::optional<unsigned> hexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return static_cast<unsigned>(c - '0');
  }
  if (c >= 'a' && c <= 'f') {
    return static_cast<unsigned>(c - 'a' + 10);
  }
  if (c >= 'A' && c <= 'F') {
    return static_cast<unsigned>(c - 'A' + 10);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parseHex(std::string_view digits) {
  if (digits.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : digits) {
    const auto digit = hexDigitValue(c);
    // A value above UINT64_MAX >> 4 has a bit in its top four, which the next shift would lose.
    // Sixteen f's still parse, as the value before the last digit equals the limit; a seventeenth
    // is refused. Leading zeros never count against it.
    if (!digit || value > (UINT64_MAX >> 4)) {
      return std::nullopt;
    }
    value = (value << 4) | *digit;
  }
  return value;
}

std::string formatHex(std::uint64_t value, std::size_t minDigits, HexCase letterCase) {
  const char* digits = letterCase == HexCase::lower ? kLowerDigits : kUpperDigits;
  std::string reversed;
  // The body runs at least once, so 0 gives "0" even when `minDigits` is 0. Digits come lowest
  // first: 0x1af4 is gathered as "4fa1", so zeros appended below end up in front once reversed.
  do {
    reversed.push_back(digits[value & 0xf]);
    value >>= 4;
  } while (value != 0);
  if (reversed.size() < minDigits) {
    reversed.append(minDigits - reversed.size(), '0');
  }
  return {reversed.rbegin(), reversed.rend()};
}

std::string percentEncode(std::string_view text, std::string_view alsoKept) {
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    if (isUnreserved(c) || alsoKept.find(c) != std::string_view::npos) {
      encoded.push_back(c);
    } else {
      // Where char is signed, a byte such as 0xC3 would be negative and index before the table; as
      // unsigned it gives "%C3".
      const auto byte = static_cast<unsigned char>(c);
      encoded.push_back('%');
      encoded.push_back(kUpperDigits[byte >> 4]);
      encoded.push_back(kUpperDigits[byte & 0xf]);
    }
  }
  return encoded;
}

std::string_view trimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return {};
  }
  // A non-blank character exists here, so the backward search cannot fail.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string_view takeField(std::string_view& text, char separator) {
  // A missing separator gives npos, the largest size, so the minimum is the whole text.
  const std::size_t end = std::min(text.find(separator), text.size());
  const std::string_view field = text.substr(0, end);
  // The clamp matters when no separator was found: removing more than the size is undefined. Both
  // "a" and "a," leave `text` empty.
  text.remove_prefix(std::min(end + 1, text.size()));
  return field;
}

std::vector<std::string_view> splitText(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    // With npos as the length, substr takes all that is left, so empty text gives one empty part.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(at + 1);
  }
}

}  // namespace proctor
