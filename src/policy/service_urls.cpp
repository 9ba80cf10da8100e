/*
 * Decides whether a base URL may be used, and finds the password in a URL so that it can be masked
 * or listed as a secret. Masking and listing both rely on userInformationOf, so they agree on
 * where the password lies. That function works on the raw text and does not need a URL that
 * parses, so even a refused URL can be masked for its error message.
 */
#include "policy/service_urls.h"

#include <algorithm>
#include <optional>

#include "base/loopback.h"
#include "base/text.h"
#include "platform/url.h"

namespace proctor {

namespace {

// The user information of a URL: what stands between "://" and the "@" of its authority.
struct UserInformation {
  std::size_t start = 0;
  std::size_t end = 0;  // the "@"
  std::size_t passwordStart = std::string_view::npos;
};

std::optional<UserInformation> userInformationOf(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t start = scheme + 3;
  // Without a path, query or fragment the length is larger than what remains, and substr stops at
  // the end of the URL.
  const std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  UserInformation information{start, start + at};
  if (const auto colon = authority.substr(0, at).find(':'); colon != std::string_view::npos) {
    information.passwordStart = start + colon + 1;
  }
  return information;
}

}  // namespace

// The host is the one the HTTP client connects to (platform/url.h). A plain-http URL must also
// write that host as the client reads it: a spelling the client would first rewrite ("127.1",
// "%31%32%37.0.0.1", a long IPv6 form) is refused rather than trusted on the strength of the
// rewriting.
bool isAcceptableBaseUrl(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
        // control characters.
        return static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '\\';
      })) {
    return false;
  }
  const bool secure = startsWithIgnoringAsciiCase(url, "https://");
  if (!secure && !startsWithIgnoringAsciiCase(url, "http://")) {
    return false;
  }
  std::string_view rest = url.substr(secure ? 8 : 7);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::optional<UrlParts> parts = parseUrl(url);
  if (authority.empty() || !parts) {
    return false;
  }
  return secure || (isLoopbackHost(parts->host) &&
                    asciiLower(authority).find(asciiLower(parts->host)) != std::string::npos);
}

std::string withoutPassword(std::string_view url) {
  const auto information = userInformationOf(url);
  if (!information) {
    return std::string(url);
  }
  const std::size_t maskFrom = information->passwordStart != std::string_view::npos
                                   ? information->passwordStart
                                   : information->start;
  return std::string(url.substr(0, maskFrom)) + "***" + std::string(url.substr(information->end));
}

std::vector<std::string> passwordsOf(std::string_view url) {
  const auto information = userInformationOf(url);
  if (!information) {
    return {};
  }
  const std::size_t from = information->passwordStart != std::string_view::npos
                               ? information->passwordStart
                               : information->start;
  const std::string_view written = url.substr(from, information->end - from);
  std::string decoded;
  for (std::size_t i = 0; i < written.size(); ++i) {
    // An escape needs two characters after the "%"; a cut-off or non-hex one such as "%4" is kept
    // as written.
    const auto high = i + 2 < written.size() ? hexDigitValue(written[i + 1]) : std::nullopt;
    const auto low = i + 2 < written.size() ? hexDigitValue(written[i + 2]) : std::nullopt;
    if (written[i] == '%' && high && low) {
      decoded.push_back(static_cast<char>(*high << 4 | *low));
      // Skips the two digits, so decoding is a single pass: "%2540" gives "%40", not "@".
      i += 2;
    } else {
      decoded.push_back(written[i]);
    }
  }
  std::vector<std::string> passwords = {std::string(written)};
  // "p%40ss" yields both "p%40ss" and "p@ss", while a password without escapes is listed once.
  if (decoded != written) {
    passwords.push_back(std::move(decoded));
  }
  return passwords;
}

}  // namespace proctor
