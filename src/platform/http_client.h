// HTTPS requests over one shared session.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace proctor {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order, after any the session adds itself.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent when `hasBody`; an empty body with `hasBody` is still sent as a body.
  bool hasBody = false;
  std::string body;
  // Both the time allowed to connect and the longest time a transfer may move no byte.
  std::chrono::seconds idleTimeout{60};
};

struct HttpResponse {
  // The exchange failed: no connection, TLS refused, a timeout, a reply over the size bound.
  bool transportFailed = false;
  std::string errorDescription;
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Whether `url` parses as an absolute URL this client can fetch.
  virtual bool isValidUrl(std::string_view url) const = 0;

  // Starts `request`. `onComplete` runs exactly once, on the session's own worker thread.
  // Callable from any thread.
  virtual void send(HttpRequest request, std::function<void(HttpResponse)> onComplete) = 0;
};

}  // namespace proctor
