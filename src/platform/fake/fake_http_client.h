// An HTTP client that records requests and answers them only when a test says so.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "platform/http_client.h"

namespace proctor {

// Completions run on the thread that calls `respond`, standing in for the session's worker
// thread. Safe to use from several threads.
class FakeHttpClient final : public HttpClient {
 public:
  // A URL is valid when it starts with "http://" or "https://", names a host and holds no
  // space or control character.
  bool isValidUrl(std::string_view url) const override;
  void send(HttpRequest request, Completion<HttpResponse> onComplete) override;

  // Every request sent so far, in order, exactly as given (headers in their given order).
  std::vector<HttpRequest> sent() const;
  // The requests not answered yet, oldest first.
  std::vector<HttpRequest> pending() const;
  std::size_t pendingCount() const;

  // Answers the pending request at `index` (0 = oldest) and returns it.
  HttpRequest respond(std::size_t index, Result<HttpResponse> response);
  HttpRequest respondToOldest(Result<HttpResponse> response) {
    return respond(0, std::move(response));
  }

  static Result<HttpResponse> reply(long status, std::string body);
  static Result<HttpResponse> transportFailure(std::string description);

 private:
  struct Pending {
    HttpRequest request;
    Completion<HttpResponse> onComplete;
  };

  mutable Mutex m_mutex;
  std::vector<HttpRequest> m_sent GUARDED_BY(m_mutex);
  std::vector<Pending> m_pending GUARDED_BY(m_mutex);
};

}  // namespace proctor
