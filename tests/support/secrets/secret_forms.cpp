/*
 * Spells a secret in the ways it may come back, and undoes such spellings in a line. echoedForms()
 * makes input for tests, encodedForms() makes the texts to search for, and meaningOf() prepares
 * the line they are searched in. Character escapes are undone by decodeOnce(); base64 and hex are
 * not, so a search has to look for those in encoded form. The functions share no state and can be
 * called in any order.
 */
#include "support/secrets/secret_forms.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace proctor::testing {

namespace {

// The cast stops a byte from 0x80 up being sign-extended where char is signed, which would print
// eight digits instead of two. A format may add text of its own if the result and its terminator
// fit the buffer: "%%%02X" turns "+" into "%2B".
std::string hexOf(std::string_view bytes, const char* format) {
  std::string text;
  for (const char c : bytes) {
    char digits[8];
    std::snprintf(digits, sizeof digits, format, static_cast<unsigned char>(c));
    text += digits;
  }
  return text;
}

// Reads all of `digits` or nothing: an empty text or one character outside hex gives none, and the
// callers then leave the escape as written. Overflow is not checked, so pass at most eight digits;
// the longest passed here is the seven that can follow "#x" in a character reference.
std::optional<unsigned> hexValue(std::string_view digits) {
  unsigned value = 0;
  if (digits.empty()) {
    return std::nullopt;
  }
  for (const char c : digits) {
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return value;
}

// The lead byte takes the top bits and each following byte six more: 0xE7 is below 0x800 and
// becomes C3 A7.
void appendUtf8(std::string& text, unsigned codePoint) {
  if (codePoint < 0x80) {
    text.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    text.push_back(static_cast<char>(0xC0 | codePoint >> 6));
    text.push_back(static_cast<char>(0x80 | (codePoint & 0x3f)));
  } else if (codePoint < 0x10000) {
    text.push_back(static_cast<char>(0xE0 | codePoint >> 12));
    text.push_back(static_cast<char>(0x80 | (codePoint >> 6 & 0x3f)));
    text.push_back(static_cast<char>(0x80 | (codePoint & 0x3f)));
  } else {
    text.push_back(static_cast<char>(0xF0 | codePoint >> 18));
    text.push_back(static_cast<char>(0x80 | (codePoint >> 12 & 0x3f)));
    text.push_back(static_cast<char>(0x80 | (codePoint >> 6 & 0x3f)));
    text.push_back(static_cast<char>(0x80 | (codePoint & 0x3f)));
  }
}

// One pass from left to right. A recognised escape is replaced and `at` is left on its last
// character, because the loop adds one more; anything else reaches the last push_back unchanged.
// Output is not read again, so "%252B" gives "%2B" here.
std::string decodeOnce(std::string_view line) {
  std::string text;
  for (std::size_t at = 0; at < line.size(); ++at) {
    const char c = line[at];
    if (c == '\r' || c == '\n') {
      continue;
    }
    if (c == '\\' && at + 1 < line.size()) {
      const char kind = line[at + 1];
      if (kind == 'u' && at + 6 <= line.size()) {
        if (auto unit = hexValue(line.substr(at + 2, 4))) {
          unsigned codePoint = *unit;
          std::size_t next = at + 6;
          if (codePoint >= 0xD800 && codePoint < 0xDC00 && line.substr(next, 2) == "\\u") {
            if (auto low = hexValue(line.substr(next + 2, 4))) {
              codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (*low - 0xDC00);
              next += 6;
            }
          }
          if (codePoint != '\r' && codePoint != '\n') {
            appendUtf8(text, codePoint);
          }
          at = next - 1;
          continue;
        }
      }
      // The two texts run in parallel: the character after the backslash is found in the first,
      // and its meaning stands at the same index in the second.
      const std::string_view shortEscapes = "\"\\/btf";
      const std::string_view meanings = "\"\\/\b\t\f";
      if (const auto found = shortEscapes.find(kind); found != std::string_view::npos) {
        text.push_back(meanings[found]);
        ++at;
        continue;
      }
      // Escaped line breaks yield nothing, like real ones, so a value split by one comes back in
      // one piece.
      if (kind == 'n' || kind == 'r') {
        ++at;
        continue;
      }
    }
    // The value is appended as a raw byte, not through appendUtf8(), because percent-encoding
    // spells bytes: "%C3%A7" is one character in UTF-8.
    if (c == '%' && at + 3 <= line.size()) {
      if (auto value = hexValue(line.substr(at + 1, 2))) {
        if (*value != '\r' && *value != '\n') {
          text.push_back(static_cast<char>(*value));
        }
        at += 2;
        continue;
      }
    }
    if (c == '&') {
      const auto end = line.find(';', at);
      // The limit keeps an ampersand in ordinary text from pairing with a distant semicolon. It
      // also leaves at most nine characters for the name, so at most eight decimal digits reach
      // std::stoul(), which cannot overflow on them.
      if (end != std::string_view::npos && end - at <= 10) {
        const std::string_view name = line.substr(at + 1, end - at - 1);
        std::optional<unsigned> codePoint;
        if (name.starts_with("#x") || name.starts_with("#X")) {
          codePoint = hexValue(name.substr(2));
        } else if (name.size() > 1 && name.front() == '#' &&
                   name.find_first_not_of("0123456789", 1) == std::string_view::npos) {
          codePoint = static_cast<unsigned>(std::stoul(std::string(name.substr(1))));
        } else if (name == "equals") {
          codePoint = '=';
        } else if (name == "plus") {
          codePoint = '+';
        } else if (name == "sol") {
          codePoint = '/';
        } else if (name == "amp") {
          codePoint = '&';
        } else if (name == "quot") {
          codePoint = '"';
        }
        if (codePoint && *codePoint <= 0x10FFFF) {
          appendUtf8(text, *codePoint);
          at = end;
          continue;
        }
      }
    }
    text.push_back(c);
  }
  return text;
}

}  // namespace

std::string base64Of(std::string_view bytes, bool urlSafe, bool padded) {
  const std::string_view alphabet =
      urlSafe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
              : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    const std::uint32_t group = static_cast<unsigned char>(bytes[at]) << 16 |
                                static_cast<unsigned char>(bytes[at + 1]) << 8 |
                                static_cast<unsigned char>(bytes[at + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) {
      text.push_back(alphabet[group >> shift & 0x3f]);
    }
  }
  // One byte left over gives two digits, two bytes give three, with zero bits filling the last
  // digit: "M" becomes "TQ==" and "Ma" becomes "TWE=", or "TQ" and "TWE" without padding.
  const std::size_t rest = bytes.size() - at;
  if (rest > 0) {
    std::uint32_t group = static_cast<unsigned char>(bytes[at]) << 16;
    if (rest == 2) {
      group |= static_cast<unsigned char>(bytes[at + 1]) << 8;
    }
    text.push_back(alphabet[group >> 18 & 0x3f]);
    text.push_back(alphabet[group >> 12 & 0x3f]);
    if (rest == 2) {
      text.push_back(alphabet[group >> 6 & 0x3f]);
    }
    if (padded) {
      text.append(3 - rest, '=');
    }
  }
  return text;
}

std::vector<std::pair<std::string, std::string>> echoedForms(std::string_view secret) {
  std::string unicode;
  std::string dotnet;
  std::string mixedCase;
  std::string pythonQuote;
  std::string html;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    const auto byte = static_cast<unsigned char>(secret[i]);
    char escape[16];
    // Every byte is escaped as if it were a code point, which names the right character only for
    // ASCII secrets.
    std::snprintf(escape, sizeof escape, "\\u%04X", byte);
    unicode += escape;
    const bool unreserved =
        std::isalnum(byte) || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    dotnet += unreserved || byte == '/' ? std::string(1, secret[i]) : std::string(escape);
    // Even positions get upper-case digits and odd ones lower-case, so "++" becomes "%2B%2b". The
    // HTML form below alternates in the same way between decimal and hex: "&#43;&#x2B;".
    std::snprintf(escape, sizeof escape, i % 2 == 0 ? "%%%02X" : "%%%02x", byte);
    mixedCase += escape;
    pythonQuote += unreserved || byte == '/' ? std::string(1, secret[i])
                                             : hexOf(secret.substr(i, 1), "%%%02X");
    std::snprintf(escape, sizeof escape, i % 2 == 0 ? "&#%u;" : "&#x%X;", byte);
    html += escape;
  }
  const std::size_t half = secret.size() / 2;
  std::vector<std::pair<std::string, std::string>> forms = {
      {"as_is", std::string(secret)},
      {"json_unicode_escapes", unicode},
      {"dotnet_escaping", dotnet},
      {"percent_encoded_mixed_case", mixedCase},
      {"python_quote", pythonQuote},
      {"base64", base64Of(secret)},
      {"base64_without_padding", base64Of(secret, false, false)},
      {"base64_url_safe", base64Of(secret, true)},
      {"hex", hexOf(secret, "%02x")},
      {"hex_upper_case", hexOf(secret, "%02X")},
      {"html_character_references", html},
      {"split_by_cr_lf",
       std::string(secret.substr(0, half)) + "\r\n" + std::string(secret.substr(half))},
      {"split_by_an_escaped_line_feed",
       std::string(secret.substr(0, half)) + "\\n" + std::string(secret.substr(half))},
  };
  // Added only when there is padding to remove and something is left without it: "ab==" gives
  // "ab", while "abcd" and "==" add nothing.
  const auto unpadded = secret.find_last_not_of('=');
  if (unpadded != std::string_view::npos && unpadded + 1 < secret.size()) {
    forms.emplace_back("without_base64_padding", std::string(secret.substr(0, unpadded + 1)));
  }
  return forms;
}

std::string meaningOf(std::string_view line) {
  return decodeOnce(decodeOnce(line));
}

std::vector<std::string> encodedForms(std::string_view secret) {
  std::vector<std::string> forms;
  const auto unpadded = secret.find_last_not_of('=');
  if (unpadded != std::string_view::npos && unpadded + 1 < secret.size()) {
    forms.emplace_back(secret.substr(0, unpadded + 1));
  }
  for (const bool urlSafe : {false, true}) {
    forms.push_back(base64Of(secret, urlSafe, true));
    // Inside a longer encoded text the secret may start at any of three positions within a
    // three-byte group. Zero bytes in front reproduce each position, and the digits that also
    // carry bits of a neighbour are then cut off.
    for (std::size_t shift = 0; shift < 3; ++shift) {
      const std::string encoded =
          base64Of(std::string(shift, '\0') + std::string(secret), urlSafe, false);
      // The first digit is rounded up and the end rounded down to whole digits of the secret. Four
      // bytes at shift 1 occupy bits 8 to 40, so digits 2 to 5 are kept; digit 1 holds bits of the
      // byte before, and digit 6 bits of the byte after.
      const std::size_t first = (8 * shift + 5) / 6;
      const std::size_t end = 8 * (shift + secret.size()) / 6;
      forms.push_back(encoded.substr(first, end - first));
    }
  }
  forms.push_back(hexOf(secret, "%02x"));
  return forms;
}

}  // namespace proctor::testing
