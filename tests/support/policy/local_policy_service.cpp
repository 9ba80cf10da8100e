/*
 * Brings up a policy service process for one test and talks to it over HTTPS. The constructor
 * creates the directory, waits for the certificate script, writes the rule and device files,
 * starts the binary and learns its port from the first line it prints. From then on queueReply,
 * requests, issuedTokens and clearRequests go through control, which sends the control token and
 * checks the server against the generated CA. Teardown retires the token watch first, since its
 * callback queries the running service, then stops the process and removes the directory.
 */
#include "support/policy/local_policy_service.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

#include "base/json_writer.h"
#include "support/test_time.h"

namespace proctor::testing {

namespace {

// Generous, for sanitizer builds on a busy machine.
constexpr int kStartTimeoutMilliseconds = 60'000;
constexpr auto kStopTimeout = std::chrono::seconds(10);

std::string randomHex(std::size_t digits) {
  std::random_device source;
  constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  while (text.size() < digits) {
    // The mask keeps the low four bits of each draw, an index from 0 to 15 into kHex.
    text.push_back(kHex[source() & 0xf]);
  }
  return text;
}

// A UUID-shaped random text, as deployments use for secrets and keys.
std::string randomUuid() {
  return randomHex(8) + "-" + randomHex(4) + "-" + randomHex(4) + "-" + randomHex(4) + "-" +
         randomHex(12);
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
  if (!file) {
    throw std::runtime_error("LocalPolicyService: cannot write " + path);
  }
}

// The process environment, with the service's ThreadSanitizer suppressions added (a binary
// built without ThreadSanitizer ignores them).
std::vector<std::string> serviceEnvironment() {
  std::vector<std::string> entries;
  std::string sanitizerOptions = "TSAN_OPTIONS=";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with("TSAN_OPTIONS=")) {
      // Options already set are kept and joined with a colon: "TSAN_OPTIONS=a=1" becomes
      // "TSAN_OPTIONS=a=1:suppressions=...". The entry is held back from the copy so that the
      // child gets a single TSAN_OPTIONS.
      sanitizerOptions = std::string(text) + ":";
    } else {
      entries.emplace_back(text);
    }
  }
  entries.push_back(sanitizerOptions + "suppressions=" + PROCTOR_POLICY_SERVICE_TSAN_SUPPRESSIONS);
  return entries;
}

// The result borrows the characters of `texts`, which must outlive it unchanged. The closing null
// is the end marker that posix_spawn expects of argv and envp.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (const auto& text : texts) {
    result.push_back(const_cast<char*>(text.c_str()));
  }
  result.push_back(nullptr);
  return result;
}

pid_t spawn(const std::vector<std::string>& arguments, int stdoutDescriptor) {
  std::vector<char*> argv = pointers(arguments);
  const std::vector<std::string> environment = serviceEnvironment();
  std::vector<char*> envp = pointers(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutDescriptor >= 0) {
    // The duplicate on standard output does not inherit close-on-exec, so the child keeps it while
    // the O_CLOEXEC pipe ends vanish at exec.
    posix_spawn_file_actions_adddup2(&actions, stdoutDescriptor, STDOUT_FILENO);
  }
  pid_t pid = -1;
  // posix_spawn does not search PATH, so the first argument has to be a path to the program.
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    throw std::runtime_error("LocalPolicyService: cannot start " + arguments[0]);
  }
  return pid;
}

void stopProcess(pid_t pid) {
  kill(pid, SIGTERM);
  const auto deadline = deadlineAfter(kStopTimeout);
  // Zero means the child is still running. Any other result, an error included, ends the wait, so
  // a finished child is reaped here and leaves no zombie.
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The first line the child writes, or empty when it writes none in time.
std::string readFirstLine(int descriptor) {
  std::string line;
  // One deadline covers the whole line, so a child that trickles out single characters cannot
  // extend the wait.
  const auto deadline = deadlineAfter(std::chrono::milliseconds(kStartTimeoutMilliseconds));
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{descriptor, POLLIN, 0};
    if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
      return {};
    }
    char buffer[256];
    const ssize_t count = read(descriptor, buffer, sizeof buffer);
    // A read of zero is end of file: the child exited or closed its output, and waiting out the
    // rest of the minute would be pointless.
    if (count <= 0) {
      return {};
    }
    line.append(buffer, static_cast<std::size_t>(count));
  }
  // One read may bring more than a line; whatever follows the newline is dropped.
  return line.substr(0, line.find('\n'));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, hence the casts for bytes
           // above 127.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) {
      return value;
    }
  }
  return {};
}

std::size_t RecordedRequest::headerCount(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(),
                    [&](const auto& entry) { return equalsIgnoringCase(entry.first, name); }));
}

LocalPolicyService::LocalPolicyService() : LocalPolicyService(Options{}) {}

// The destructor does not run when this constructor throws, so the failure paths after mkdtemp
// remove the directory themselves, and the last one also stops the service.
LocalPolicyService::LocalPolicyService(const Options& options)
    : m_clientSecret(randomUuid()), m_apiKey(randomUuid()), m_controlToken(randomHex(32)) {
  std::string pattern = (std::filesystem::temp_directory_path() / "proctor-policy-XXXXXX");
  // mkdtemp replaces the X characters in place, so `pattern` holds the real directory name
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("LocalPolicyService: cannot create a temporary directory");
  }
  m_directory = pattern;
  m_caFile = m_directory + "/ca.pem";

  // The script has to finish before the service starts, because the service is handed server.pem
  // and server.key from this directory. The -1 leaves the script's standard output where the
  // test's own goes.
  const pid_t generator = spawn({"/bin/bash", PROCTOR_POLICY_CERT_SCRIPT, m_directory}, -1);
  int status = 0;
  if (waitpid(generator, &status, 0) != generator || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::filesystem::remove_all(m_directory);
    throw std::runtime_error("LocalPolicyService: certificate generation failed");
  }
  writeFile(m_directory + "/rules.json", options.rulesJson);
  writeFile(m_directory + "/devices.json", options.devicesJson);

  int pipe[2];
  // Close-on-exec keeps both pipe ends out of programs started meanwhile; a stray copy of the
  // write end would hold back end of file from readFirstLine.
  if (pipe2(pipe, O_CLOEXEC) != 0) {
    std::filesystem::remove_all(m_directory);
    throw std::runtime_error("LocalPolicyService: no pipe");
  }
  m_pid = spawn({PROCTOR_POLICY_SERVICE_BINARY,
                 "--cert",
                 m_directory + "/server.pem",
                 "--key",
                 m_directory + "/server.key",
                 "--rules",
                 m_directory + "/rules.json",
                 "--devices",
                 m_directory + "/devices.json",
                 "--client-id",
                 m_clientId,
                 "--client-secret",
                 m_clientSecret,
                 "--api-key",
                 m_apiKey,
                 "--token-path",
                 m_tokenPath,
                 "--control-token",
                 m_controlToken,
                 "--token-lifetime",
                 std::to_string(options.tokenLifetime.count()),
                 "--port",
                 std::to_string(options.port)},
                pipe[1]);
  // The parent's write end must be closed before reading. While it stays open, a service that dies
  // at once gives no end of file and the read lasts until the timeout.
  close(pipe[1]);
  const std::string line = readFirstLine(pipe[0]);
  close(pipe[0]);
  constexpr std::string_view kPrefix = "listening on 127.0.0.1:";
  if (line.starts_with(kPrefix)) {
    m_port = std::atoi(line.c_str() + kPrefix.size());
  }
  if (m_port <= 0) {
    stopProcess(m_pid);
    std::filesystem::remove_all(m_directory);
    throw std::runtime_error("LocalPolicyService: the service did not start (\"" + line + "\")");
  }
  m_baseUrl = "https://127.0.0.1:" + std::to_string(m_port);
  watchSecret("client secret", m_clientSecret);
  watchSecret("API key", m_apiKey);
  // Created last because the callback calls issuedTokens, which needs the port, the CA file and
  // the control token. It captures `this`, which stays valid since the class cannot be copied.
  m_tokenWatch =
      std::make_unique<WatchedSecretSource>("access token", [this] { return issuedTokens(); });
}

LocalPolicyService::~LocalPolicyService() {
  if (m_tokenWatch) {
    // While the service still answers.
    m_tokenWatch->retire();
  }
  stopProcess(m_pid);
  std::error_code ignored;
  // The error_code overload reports failure through its argument instead of throwing
  // filesystem_error out of a destructor.
  std::filesystem::remove_all(m_directory, ignored);
}

Settings LocalPolicyService::settings() const {
  Settings settings;
  settings.policyServiceBaseUrl = m_baseUrl;
  settings.identityProviderBaseUrl = m_baseUrl;
  settings.tokenPath = m_tokenPath;
  settings.clientId = m_clientId;
  settings.clientSecret = m_clientSecret;
  settings.apiKey = m_apiKey;
  settings.caFile = m_caFile;
  return settings;
}

std::vector<std::pair<std::string, std::string>> LocalPolicyService::agentEnvironment() const {
  return {
      {"PROCTOR_POLICY_SERVICE_URL", m_baseUrl},
      {"PROCTOR_IDENTITY_PROVIDER_URL", m_baseUrl},
      {"PROCTOR_TOKEN_PATH", m_tokenPath},
      {"PROCTOR_CLIENT_ID", m_clientId},
      {"PROCTOR_CLIENT_SECRET", m_clientSecret},
      {"PROCTOR_API_KEY", m_apiKey},
      {"PROCTOR_CA_FILE", m_caFile},
  };
}

// Sends one control request and returns the body of a 2xx reply. A failed connection and any other
// status both throw, so callers may parse the result without checking it. A method other than POST
// or GET is sent as DELETE.
std::string LocalPolicyService::control(std::string_view method,
                                        std::string_view path,
                                        const std::string& body) const {
  httplib::SSLClient client("127.0.0.1", m_port);
  client.set_ca_cert_path(m_caFile);
  client.enable_server_certificate_verification(true);
  const httplib::Headers headers{{"X-Control-Token", m_controlToken}};
  const std::string target(path);
  httplib::Result result = method == "POST" ? client.Post(target, headers, body, "application/json")
                           : method == "GET" ? client.Get(target, headers)
                                             : client.Delete(target, headers);
  if (!result || result->status < 200 || result->status > 299) {
    throw std::runtime_error(
        "LocalPolicyService: control request " + target + " failed" +
        (result ? ": " + std::to_string(result->status) + " " + result->body : std::string()));
  }
  return result->body;
}

// Turns the reply into one JSON object and posts it. The status and both durations are cast to
// unsigned, so they must not be negative: a delay of -1 ms would be sent as 18446744073709551615.
void LocalPolicyService::queueReply(std::string_view path, const ScriptedReply& reply) {
  std::string json;
  JsonWriter writer(json);
  writer.beginObject();
  writer.member("path", path);
  writer.key("status");
  writer.unsignedNumber(static_cast<std::uint64_t>(reply.status));
  writer.member("body", reply.body);
  writer.key("generatedBodySize");
  writer.unsignedNumber(reply.generatedBodySize);
  writer.member("chunked", reply.chunked);
  writer.key("chunkSize");
  writer.unsignedNumber(reply.chunkSize);
  writer.key("chunkIntervalMs");
  writer.unsignedNumber(static_cast<std::uint64_t>(reply.chunkInterval.count()));
  writer.key("delayMs");
  writer.unsignedNumber(static_cast<std::uint64_t>(reply.delay.count()));
  writer.member("dropConnection", reply.dropConnection);
  writer.member("echoRequest", reply.echoRequest);
  writer.key("headers");
  writer.beginObject();
  for (const auto& [name, value] : reply.headers) {
    writer.member(name, value);
  }
  writer.endObject();
  writer.endObject();
  control("POST", "/control/replies", json);
}

// Fetches the whole log on each call, so the result is a snapshot that later requests do not
// change. A missing field or one of the wrong type makes the simdjson conversion throw.
std::vector<RecordedRequest> LocalPolicyService::requests() const {
  const std::string json = control("GET", "/control/requests", {});
  simdjson::dom::parser parser;
  simdjson::dom::array array = parser.parse(json).get_array();
  std::vector<RecordedRequest> requests;
  for (simdjson::dom::object entry : array) {
    RecordedRequest request;
    // simdjson hands out views into the parser's buffers, which die with this function, so each
    // text is copied into a string.
    request.method = std::string(std::string_view(entry["method"]));
    request.target = std::string(std::string_view(entry["target"]));
    request.path = std::string(std::string_view(entry["path"]));
    request.body = std::string(std::string_view(entry["body"]));
    request.remotePort = static_cast<int>(std::uint64_t(entry["remotePort"]));
    // Headers arrive as [name, value] arrays rather than as an object, so a repeated name stays as
    // separate entries and headerCount can count it.
    for (simdjson::dom::array pair : simdjson::dom::array(entry["headers"])) {
      request.headers.emplace_back(std::string(std::string_view(pair.at(0))),
                                   std::string(std::string_view(pair.at(1))));
    }
    requests.push_back(std::move(request));
  }
  return requests;
}

// Used by tests and by the token watch alike. It throws once the service no longer answers, which
// is why the destructor retires the watch before stopping the process.
std::vector<std::string> LocalPolicyService::issuedTokens() const {
  const std::string json = control("GET", "/control/tokens", {});
  simdjson::dom::parser parser;
  std::vector<std::string> tokens;
  for (std::string_view token : simdjson::dom::array(parser.parse(json).get_array())) {
    tokens.emplace_back(token);
  }
  return tokens;
}

void LocalPolicyService::clearRequests() {
  control("DELETE", "/control/requests", {});
}

int unusedLoopbackPort() {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  // Port 0 in the zeroed address makes the kernel choose a free port, and getsockname reads back
  // which one. A failure in either call returns 0. Nothing reserves the port after the close, so
  // use it soon.
  if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(socket);
  return port;
}

}  // namespace proctor::testing
