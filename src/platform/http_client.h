// HTTPS requests over one shared session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace proctor {

// Replies with a larger body fail as a transport error; the transfer stops as soon as it
// passes the bound, so at most this much of such a body is held, and only while it is read.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{16} * 1024 * 1024;
inline constexpr std::string_view kReplyTooLargeDescription = "reply larger than 16 MiB";

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  // Sent in this order, after any the session adds itself. A name or value holding CR, LF or
  // NUL fails the request before anything is sent.
  std::vector<std::pair<std::string, std::string>> headers{};
  // Sent when `hasBody`; an empty body with `hasBody` is still sent as a body.
  bool hasBody = false;
  std::string body{};
  // Both the time allowed to connect and the longest time a transfer may move no byte.
  std::chrono::seconds idleTimeout{60};
  // The longest the whole exchange may take, from the start of the connection to the last
  // byte of the reply: a server that keeps trickling bytes cannot hold a request forever.
  std::chrono::milliseconds totalTimeout{90000};
  // When set and it becomes true, the exchange ends within about a second, at whatever step it
  // is, its connection closed; it completes as a transport failure.
  std::shared_ptr<const std::atomic<bool>> cancelled{};
};

// The server's answer, whatever its status.
struct HttpResponse {
  long status = 0;
  // Possibly empty.
  std::string body{};
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Whether `url` parses as an absolute http or https URL this client can fetch.
  virtual bool isValidUrl(std::string_view url) const = 0;

  // Starts `request`. `onComplete` runs exactly once, on the session's own worker thread, with
  // the server's answer, or with a failure of kind `transport` whose text says what went wrong
  // (no connection, TLS refused, a timeout, a reply over the size bound, a cancellation, a
  // request that cannot be sent as given); unless the client is destroyed first: destruction
  // drops the requests still in flight without calling them. Callable from any thread, also
  // from inside an `onComplete`.
  virtual void send(HttpRequest request, Completion<HttpResponse> onComplete) = 0;
};

}  // namespace proctor
