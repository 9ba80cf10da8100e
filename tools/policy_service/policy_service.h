// A local identity provider and policy service in one HTTPS server, for tests and demos.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace proctor::policy_service {

struct ServiceOptions {
  std::string rulesFile;
  std::string clientId = "proctoring";
  std::string clientSecret;
  std::string apiKey;
  std::string tokenPath = "/auth/realms/kelvora/protocol/openid-connect/token";
  // Empty: the control interface is not served at all.
  std::string controlToken;
  std::chrono::seconds tokenLifetime{300};
};

struct DeviceEntry {
  std::uint32_t id = 0;
  std::string brand;
  std::string model;
  std::string vendorId;
  std::string deviceId;
  std::optional<std::string> deviceType;
  std::optional<std::string> deviceWebName;
  bool approved = false;
  std::optional<std::string> machineIdentification;
};

// A reply the control interface queued for the next request of a path.
struct ScriptedReply {
  int status = 200;
  std::string body;
  // When non-zero, the body is this many 'x' bytes, produced as it is sent.
  std::size_t generatedBodySize = 0;
  bool chunked = false;
  std::size_t chunkSize = 64 * 1024;
  std::chrono::milliseconds chunkInterval{0};
  std::chrono::milliseconds delay{0};
  // Close the connection without any reply.
  bool dropConnection = false;
  // Put the request before the body, as error pages and echo services reflect it.
  bool echoRequest = false;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remotePort = 0;
};

// Parses a device registry file: a JSON array of registry objects. Returns why it failed, or
// an empty text.
std::string parseDevices(const std::string& json, std::vector<DeviceEntry>& devices);

class PolicyService {
 public:
  PolicyService(ServiceOptions options, std::vector<DeviceEntry> devices);

  // Installs every route on `server`. The service must outlive the server's use of them.
  void install(httplib::Server& server);

 private:
  void dispatch(const httplib::Request& request, httplib::Response& response);
  void issueToken(const httplib::Request& request, httplib::Response& response);
  // Answers 401 or 403 and returns false unless the request carries a live token and the key.
  bool authorize(const httplib::Request& request, httplib::Response& response);
  void serveRules(const httplib::Request& request, httplib::Response& response);
  void queryDevices(const httplib::Request& request, httplib::Response& response);
  void registerDevices(const httplib::Request& request, httplib::Response& response);
  void queueReplies(const httplib::Request& request, httplib::Response& response);
  void listRequests(httplib::Response& response);
  void listIssuedTokens(httplib::Response& response);
  void clearRequests(httplib::Response& response);

  const ServiceOptions m_options;

  std::mutex m_mutex;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> m_tokens;
  // Every token ever issued, expired ones included, oldest first.
  std::vector<std::string> m_issuedTokens;
  std::vector<DeviceEntry> m_devices;
  std::map<std::string, std::deque<ScriptedReply>> m_scripted;
  std::vector<RecordedRequest> m_requests;
};

}  // namespace proctor::policy_service
