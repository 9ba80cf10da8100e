// A URL's parts, read the one way the agent reads URLs: as the HTTP client does when it
// connects. The settings' checks and the client take a URL's host from here, so they cannot
// disagree about which host a URL names (user information, brackets, escapes, numeric forms).
// Linked, not injected: a pure function with one implementation per platform
// (linux/url, libcurl's URL API).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace proctor {

struct UrlParts {
  // Lower-case.
  std::string scheme;
  // As the client will look it up: an IPv6 address in brackets, a numeric IPv4 address in
  // four decimal parts ("127.1" gives "127.0.0.1"), percent escapes decoded.
  std::string host;
  std::optional<std::string> port;
};

// The parts of an absolute http or https URL; none when the client would not send to it.
std::optional<UrlParts> parseUrl(std::string_view url);

}  // namespace proctor
