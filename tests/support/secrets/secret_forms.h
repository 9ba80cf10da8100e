// The spellings a secret travels in when a server, a proxy or a library sends it back, and
// the decoding of a line that undoes them: what the secret scan looks through, and what the
// tests echo at the agent.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace proctor::testing {

// `bytes` in base64, standard or URL-safe alphabet, with or without padding.
std::string base64Of(std::string_view bytes, bool urlSafe = false, bool padded = true);

// `secret` as echoes spell it, each with a label: as it is, without base64 padding, JSON \u
// escapes of every character, .NET's default escaping ("+" as \u002B), percent-encoding in
// mixed case, Python's quote() (keeping "/"), base64 (padded or not), hex, HTML character
// references, and split by CR LF or by an escaped line feed.
std::vector<std::pair<std::string, std::string>> echoedForms(std::string_view secret);

// What a line means: JSON escapes, percent-encoding (either case) and HTML character
// references decoded, line breaks dropped; twice, for an escape inside another.
std::string meaningOf(std::string_view line);

// The encoded forms to look for in a decoded line, besides the secret itself: without base64
// padding, in base64 (whole, padded or not, either alphabet, and the part only its bytes decide
// at each alignment inside a longer encoded text) and in lower-case hex (look in the line
// lower-cased).
std::vector<std::string> encodedForms(std::string_view secret);

}  // namespace proctor::testing
