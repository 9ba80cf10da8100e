/*
 * Bridges UTF-8 and ICU strings and builds lower-cased forms of text. Pure ASCII takes a short
 * path that needs no ICU call; other text is converted to an ICU string, mapped with the root
 * locale and converted back.
 */
#include "base/unicode_text.h"

#include <algorithm>
#include <cstdint>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>

#include "base/text.h"

namespace proctor {

namespace {

// The cast is needed where char is signed: bytes from 0x80 up would be negative and pass as ASCII.
bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

icu::UnicodeString unicodeFromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string utf8FromUnicode(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string canonicalLowerCased(std::string_view text) {
  // ASCII letters are the only ASCII characters the default lower-case mapping changes, and
  // ASCII text is already in every normalisation form.
  if (isAscii(text)) {
    return asciiLower(text);
  }
  // ICU calls do nothing once the status holds a failure, so one check after both lookups covers
  // them.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString unicode = unicodeFromUtf8(text);
  if (U_FAILURE(status)) {
    return utf8FromUnicode(unicode.toLower(icu::Locale::getRoot()));
  }
  icu::UnicodeString decomposed = nfd->normalize(unicode, status);
  decomposed.toLower(icu::Locale::getRoot());
  icu::UnicodeString composed = nfc->normalize(decomposed, status);
  return utf8FromUnicode(U_SUCCESS(status) ? composed : decomposed);
}

// The count can differ from the input's: U+0130 takes two bytes, but its lower-case form, "i" and
// a combining dot, takes three.
std::size_t lowerCasedByteCount(std::string_view text) {
  if (isAscii(text)) {
    return text.size();
  }
  return utf8FromUnicode(unicodeFromUtf8(text).toLower(icu::Locale::getRoot())).size();
}

}  // namespace proctor
