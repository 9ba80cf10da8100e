// Names compared as people read them: the one place that sets ICU up, converts between UTF-8 and
// ICU's strings, lower-cases and normalises. Invalid UTF-8 is read with U+FFFD in place of each
// bad sequence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unicode/unistr.h>

namespace proctor {

icu::UnicodeString unicodeFromUtf8(std::string_view text);
std::string utf8FromUnicode(const icu::UnicodeString& text);

// `text` lower-cased by the Unicode default mapping (no locale) and in NFC, so that two
// spellings of one name, composed or decomposed, in any case, give the same key. Decomposing
// first makes the result depend only on the text's canonical equivalence class, whatever the
// lower-case mapping does to precomposed letters. Without ICU's normalisation data the text is
// only lower-cased.
std::string canonicalLowerCased(std::string_view text);

// The UTF-8 length of `text` lower-cased as above but not normalised: spelled as received.
std::size_t lowerCasedByteCount(std::string_view text);

}  // namespace proctor
