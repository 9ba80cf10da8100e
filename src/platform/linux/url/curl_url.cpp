/*
 * Parses a URL into a libcurl handle that frees itself, then copies scheme, host and optional port
 * out of it; a URL that cannot be used gives an empty optional.
 */
#include <curl/curl.h>
#include <memory>

#include "platform/url.h"

namespace proctor {

namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

std::optional<std::string> partOf(const UrlHandle& url, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string text(value);
  curl_free(value);
  return text;
}

}  // namespace

std::optional<UrlParts> parseUrl(std::string_view url) {
  // libcurl reads a C string: a NUL would cut the URL short.
  if (url.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const UrlHandle handle(curl_url());
  if (!handle ||
      curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::optional<std::string> scheme = partOf(handle, CURLUPART_SCHEME);
  std::optional<std::string> host = partOf(handle, CURLUPART_HOST);
  if (!scheme || !host || host->empty() || (*scheme != "http" && *scheme != "https")) {
    return std::nullopt;
  }
  return UrlParts{std::move(*scheme), std::move(*host), partOf(handle, CURLUPART_PORT)};
}

}  // namespace proctor
