/*
 * Parks each request with its completion until a test answers it, and keeps a separate log that
 * answering never shortens. A request enters both lists in send; respond takes it out of the
 * pending one by position and completes it on the calling thread.
 */
#include "platform/fake/fake_http_client.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace proctor {

bool FakeHttpClient::isValidUrl(std::string_view url) const {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  const bool hasHost = !rest.empty() && rest.front() != '/' && rest.front() != '?';
  return hasHost && std::none_of(url.begin(), url.end(), [](char c) {
           // Without the cast, a byte such as 0xC3 is negative where char is signed and would
           // count as a control character.
           return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
         });
}

void FakeHttpClient::send(HttpRequest request, Completion<HttpResponse> onComplete) {
  MutexLock lock(m_mutex);
  m_sent.push_back(request);
  m_pending.push_back({std::move(request), std::move(onComplete)});
}

std::vector<HttpRequest> FakeHttpClient::sent() const {
  MutexLock lock(m_mutex);
  return m_sent;
}

std::vector<HttpRequest> FakeHttpClient::pending() const {
  MutexLock lock(m_mutex);
  std::vector<HttpRequest> requests;
  for (const auto& entry : m_pending) {
    requests.push_back(entry.request);
  }
  return requests;
}

std::size_t FakeHttpClient::pendingCount() const {
  MutexLock lock(m_mutex);
  return m_pending.size();
}

HttpRequest FakeHttpClient::respond(std::size_t index, Result<HttpResponse> response) {
  Pending entry;
  {
    MutexLock lock(m_mutex);
    if (index >= m_pending.size()) {
      throw std::out_of_range("FakeHttpClient: no pending request at this index");
    }
    entry = std::move(m_pending[index]);
    // Later entries move down: once index 0 is answered, the former index 1 is the oldest.
    m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(index));
  }
  // The lock is released by now, because a completion may call send, which takes it again.
  entry.onComplete(std::move(response));
  return std::move(entry.request);
}

Result<HttpResponse> FakeHttpClient::reply(long status, std::string body) {
  return HttpResponse{status, std::move(body)};
}

Result<HttpResponse> FakeHttpClient::transportFailure(std::string description) {
  return Failure{FailureKind::transport, std::move(description)};
}

}  // namespace proctor
