// The HTTP facility on libcurl: one worker thread drives a multi handle whose transfers share
// connections, DNS results and TLS sessions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.h"

namespace proctor {

// Verifies every peer and its host name against the system CA store, plus the certificates of
// `extraCaFile` when given; verification cannot be switched off. Nothing is persisted: no
// cookies, no cache, no credentials. Redirects are not followed (a 3xx reply is handed back as
// it is), so headers never travel to a host the caller did not name.
//
// When `extraCaFile` cannot be read or holds no certificate, every request fails with a
// transport error saying so, rather than running without the certificates it names.
class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(std::optional<std::string> extraCaFile = std::nullopt);
  // Stops the worker thread; requests still in flight are dropped without their completion.
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  bool isValidUrl(std::string_view url) const override;
  void send(HttpRequest request, Completion<HttpResponse> onComplete) override;

 private:
  class Session;
  std::unique_ptr<Session> m_session;
};

}  // namespace proctor
