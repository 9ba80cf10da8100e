// Runs the local HTTPS identity provider and policy service (tools/policy_service) for a test.
//
//   LocalPolicyService service({.rulesJson = R"([{"id":1,"processName":"Chess",...}])"});
//   CurlHttpClient http(service.caFile());
//   PolicyServiceClient rules(service.settings(), http, mainQueue);
//   service.queueReply("/v1/devices", {.status = 500});   // the next device request gets 500
//   ... service.requests() ...                            // what the service received
//
// Each instance generates a fresh CA and server certificate in its own temporary directory,
// random client secret, API key and control token, and starts the service on a free port of
// 127.0.0.1. The identity provider and the policy service share that one base URL. The service
// issues tokens without a refresh token, as standard identity providers do. The client secret,
// the API key and every token issued are watched secrets (support/secrets/watched_secrets.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "policy/settings.h"
#include "support/secrets/watched_secrets.h"

namespace proctor::testing {

// A reply served, instead of the normal one, to the next request of a path.
struct ScriptedReply {
  int status = 200;
  std::string body{};
  // When non-zero, the body is this many 'x' bytes, produced while it is sent.
  std::size_t generatedBodySize = 0;
  // Sent with chunked transfer encoding (no Content-Length) rather than with a length.
  bool chunked = false;
  std::size_t chunkSize = 64 * 1024;
  // A pause before each piece of the body after the first.
  std::chrono::milliseconds chunkInterval{0};
  // A pause before anything is sent.
  std::chrono::milliseconds delay{0};
  // Closes the connection without any reply (after `delay`).
  bool dropConnection = false;
  // The body is preceded by the request, its headers included, as text, as a JSON object and
  // percent-encoded: a server that reflects what it received. Not with a streamed body.
  bool echoRequest = false;
  std::vector<std::pair<std::string, std::string>> headers{};
};

struct RecordedRequest {
  std::string method;
  // Path and query exactly as the request line carried them.
  std::string target;
  // The path alone, decoded.
  std::string path;
  // As received; cpp-httplib does not keep their order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Two requests over one connection share it.
  int remotePort = 0;

  // The first value of header `name` (any case); empty when absent.
  std::string header(std::string_view name) const;
  std::size_t headerCount(std::string_view name) const;
};

class LocalPolicyService {
 public:
  struct Options {
    std::string rulesJson = "[]";
    // Registry records, each with its `id`.
    std::string devicesJson = "[]";
    std::chrono::seconds tokenLifetime{300};
    // 0 picks a free port; a given one lets a test replace a service at the same address.
    int port = 0;
  };

  // Throws std::runtime_error when the service cannot be started.
  LocalPolicyService();
  explicit LocalPolicyService(const Options& options);
  // Stops the service and removes its directory.
  ~LocalPolicyService();
  LocalPolicyService(const LocalPolicyService&) = delete;
  LocalPolicyService& operator=(const LocalPolicyService&) = delete;

  // https://127.0.0.1:PORT
  const std::string& baseUrl() const { return m_baseUrl; }
  int port() const { return m_port; }
  const std::string& clientId() const { return m_clientId; }
  const std::string& clientSecret() const { return m_clientSecret; }
  const std::string& apiKey() const { return m_apiKey; }
  // The CA certificate the agent must trust to reach the service.
  const std::string& caFile() const { return m_caFile; }
  const std::string& tokenPath() const { return m_tokenPath; }

  // Settings that reach this service, with `caFile` set and no problems.
  Settings settings() const;
  // The same as the agent's environment variables (PROCTOR_POLICY_SERVICE_URL and so on).
  std::vector<std::pair<std::string, std::string>> agentEnvironment() const;

  // Queues `reply` for the next request whose path (without query) is `path`; several queued
  // replies of one path are served in order. Throws when the service refuses it.
  void queueReply(std::string_view path, const ScriptedReply& reply);
  // Every request received so far, oldest first (the control requests excepted).
  std::vector<RecordedRequest> requests() const;
  void clearRequests();
  // Every access token the identity provider issued so far, oldest first.
  std::vector<std::string> issuedTokens() const;

 private:
  std::string control(std::string_view method,
                      std::string_view path,
                      const std::string& body) const;

  std::string m_directory;
  std::string m_caFile;
  std::string m_clientId = "proctoring";
  std::string m_clientSecret;
  std::string m_apiKey;
  std::string m_controlToken;
  std::string m_tokenPath = "/auth/realms/kelvora/protocol/openid-connect/token";
  int m_pid = -1;
  int m_port = 0;
  std::string m_baseUrl;
  std::unique_ptr<WatchedSecretSource> m_tokenWatch;
};

// A loopback port nothing listens on (bound and released at once).
int unusedLoopbackPort();

}  // namespace proctor::testing
