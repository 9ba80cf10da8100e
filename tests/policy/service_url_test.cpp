// The settings' check of a service URL and the HTTP client read its host alike: a plain-http
// base URL the settings accept is one the client sends to this machine, and one they refuse
// names a host elsewhere, or this machine in a spelling the client would first rewrite.
#include <poll.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>

#include "platform/linux/http/curl_http_client.h"
#include "platform/url.h"
#include "policy/settings.h"
#include "support/test_time.h"

namespace proctor {
namespace {

using namespace std::chrono_literals;

// Generous, for sanitizer builds; a passing test never waits for it.
const auto kTimeout = testing::scaled(60s);

// A TCP listener on 127.0.0.1 that answers one request at a time with 204.
class LoopbackListener {
 public:
  LoopbackListener() : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    const bool listening =
        m_socket >= 0 &&
        ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::listen(m_socket, 4) == 0 &&
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    EXPECT_TRUE(listening) << "cannot listen on 127.0.0.1";
    m_port = ntohs(address.sin_port);
  }
  ~LoopbackListener() { ::close(m_socket); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return m_port; }

  // The request line of the next connection, answered; empty when none came in time.
  std::string answerOne() const {
    pollfd waiting{m_socket, POLLIN, 0};
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(kTimeout);
    if (::poll(&waiting, 1, static_cast<int>(milliseconds.count())) != 1) {
      return {};
    }
    const int connection = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
    std::string request;
    char buffer[4096];
    while (connection >= 0 && request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t count = ::read(connection, buffer, sizeof(buffer));
      if (count <= 0) {
        break;
      }
      request.append(buffer, static_cast<std::size_t>(count));
    }
    constexpr std::string_view kAnswer = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
    if (connection >= 0) {
      [[maybe_unused]] const ssize_t written = ::write(connection, kAnswer.data(), kAnswer.size());
      ::close(connection);
    }
    return request.substr(0, request.find("\r\n"));
  }

 private:
  int m_socket;
  int m_port = 0;
};

// The policy service's base URL as the settings take it from the environment; none when refused.
std::optional<std::string> acceptedBaseUrl(const std::string& url) {
  const std::map<std::string, std::string> environment = {
      {"PROCTOR_AGENT_CONFIG", "/dev/null"},
      {"PROCTOR_POLICY_SERVICE_URL", url},
      {"PROCTOR_IDENTITY_PROVIDER_URL", "https://id.example.com"},
      {"PROCTOR_CLIENT_SECRET", "client-secret-1"},
      {"PROCTOR_API_KEY", "api-key-12345"},
  };
  SettingsSources sources;
  sources.environment = [&](const std::string& name) -> std::optional<std::string> {
    const auto found = environment.find(name);
    return found == environment.end() ? std::nullopt : std::optional<std::string>(found->second);
  };
  sources.systemConfigFile = "/nonexistent/agent.conf";
  return loadSettings(sources).policyServiceBaseUrl;
}

struct ServiceUrlCase {
  std::string_view url;  // "{port}" stands for the listener's
  bool accepted;
  std::string_view host;  // as the client reads it; empty: not a URL it sends to
  bool reachesListener;
};

const ServiceUrlCase kServiceUrlCases[] = {
    {"http://127.0.0.1:{port}", true, "127.0.0.1", true},
    {"http://proctor-user@127.0.0.1:{port}", true, "127.0.0.1", true},
    {"http://127.0.0.1:{port}#@policy.example.com", true, "127.0.0.1", true},
    {"http://policy.example.com@127.0.0.1:{port}", true, "127.0.0.1", true},
    {"http://LocalHost:{port}", true, "LocalHost", false},
    {"http://[::ffff:127.0.0.1]:{port}", true, "[::ffff:127.0.0.1]", false},
    {"http://127.0.0.1:{port}@policy.example.com", false, "policy.example.com", false},
    {"http://127.0.0.1%2f@policy.example.com", false, "policy.example.com", false},
    {"http://127.0.0.1.policy.example.com", false, "127.0.0.1.policy.example.com", false},
    // This machine, but written as the client would not write it.
    {"http://127.1:{port}", false, "127.0.0.1", false},
    {"http://%31%32%37.0.0.1:{port}", false, "127.0.0.1", false},
    {"http://2130706433:{port}", false, "127.0.0.1", false},
    {"http://[0:0:0:0:0:0:0:1]:{port}", false, "[::1]", false},
    {"http://localhost:port", false, "", false},
    {"https://127.1", true, "127.0.0.1", false},
    {"https://policy.example.com", true, "policy.example.com", false},
};

TEST(ServiceUrlTest, TheSettingsAcceptPlainHttpWhereTheClientSendsToThisMachine) {
  const LoopbackListener listener;
  CurlHttpClient client;
  for (const ServiceUrlCase& testCase : kServiceUrlCases) {
    std::string url(testCase.url);
    if (const auto at = url.find("{port}"); at != std::string::npos) {
      url.replace(at, 6, std::to_string(listener.port()));
    }
    SCOPED_TRACE(url);
    const std::optional<std::string> accepted = acceptedBaseUrl(url);
    EXPECT_EQ(accepted.has_value(), testCase.accepted);
    const std::optional<UrlParts> parts = parseUrl(url);
    EXPECT_EQ(parts ? parts->host : std::string(), testCase.host);
    if (!testCase.reachesListener || !accepted) {
      continue;
    }
    HttpRequest request;
    request.url = *accepted + "/v1/check";
    auto answered = std::make_shared<std::promise<Result<HttpResponse>>>();
    auto answer = answered->get_future();
    client.send(std::move(request), [answered](Result<HttpResponse> response) {
      answered->set_value(std::move(response));
    });
    EXPECT_NE(listener.answerOne(), "");
    ASSERT_EQ(answer.wait_for(kTimeout), std::future_status::ready);
    const Result<HttpResponse> response = answer.get();
    ASSERT_TRUE(response.ok());
    EXPECT_EQ(response->status, 204);
  }
}

}  // namespace
}  // namespace proctor
