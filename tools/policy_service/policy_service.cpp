/*
 * Answers token, rules and device requests, and lets a test queue replies and read back what
 * clients sent. Every route leads to dispatch, which handles control paths first, then records the
 * request and prefers a queued reply for its path over the built-in endpoints. A client gets a
 * token from issueToken, and authorize checks that token and the API key before rules or devices
 * are served or changed. Handlers may run on several threads at once, so devices, tokens, recorded
 * requests and queued replies are used under m_mutex, while the options are only read once the
 * service is built.
 */
#include "policy_service.h"

#include <httplib.h>
#include <simdjson.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <memory>
#include <openssl/ssl.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <thread>

#include "base/json_writer.h"
#include "base/text.h"

namespace proctor::policy_service {

namespace {

constexpr std::string_view kRulesPath = "/v1/unallowed-processes";
constexpr std::string_view kDevicesPath = "/v1/devices";
// Requests under this prefix are neither recorded nor answered from the queue, so a test's own
// control calls do not appear in the list it reads.
constexpr std::string_view kControlPrefix = "/control/";
// Serves as the type of JSON replies, the default type of scripted ones and the type a device
// registration must declare.
constexpr std::string_view kJson = "application/json";

void replyJson(httplib::Response& response, int status, const std::string& json) {
  response.status = status;
  response.set_content(json, std::string(kJson));
}

// The body of an OAuth2 or service error, {"error": code}.
void replyError(httplib::Response& response, int status, std::string_view code) {
  std::string json;
  JsonWriter writer(json);
  writer.beginObject();
  writer.member("error", code);
  writer.endObject();
  replyJson(response, status, json);
}

// Undoes form encoding: "a%2Bb+c" becomes "a+b c". Returns nothing when a percent sign lacks two
// hex digits after it.
std::optional<std::string> formDecoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      decoded.push_back(' ');
    } else if (text[i] == '%') {
      // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it, while
      // "%41" passes and gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= text.size()) {
        return std::nullopt;
      }
      const auto high = hexDigitValue(text[i + 1]);
      const auto low = hexDigitValue(text[i + 2]);
      if (!high || !low) {
        return std::nullopt;
      }
      decoded.push_back(static_cast<char>(*high * 16 + *low));
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

// An application/x-www-form-urlencoded body; none when malformed or when a name repeats
// (RFC 6749 allows each parameter once).
std::optional<std::map<std::string, std::string>> parseForm(std::string_view body) {
  std::map<std::string, std::string> fields;
  while (!body.empty()) {
    const auto end = body.find('&');
    const std::string_view pair = body.substr(0, end);
    // Moves past the separator, or empties the body after the last pair, which ends the loop.
    // Doubled or trailing separators yield empty pairs, which are skipped.
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (pair.empty()) {
      continue;
    }
    // Splits at the first equals sign, so "a=b=c" gives the value "b=c"; a name without one gets
    // an empty value.
    const auto equals = pair.find('=');
    auto name = formDecoded(pair.substr(0, equals));
    auto value = formDecoded(equals == std::string_view::npos ? std::string_view()
                                                              : pair.substr(equals + 1));
    // emplace reports false for a name already present. Names are compared after decoding, so "a"
    // and "%61" count as a repeat.
    if (!name || !value || !fields.emplace(std::move(*name), std::move(*value)).second) {
      return std::nullopt;
    }
  }
  return fields;
}

// Joins eight separate draws as lower-case hex. The result is both what the client receives and
// the key under which m_tokens holds its expiry.
std::string randomToken() {
  std::random_device source;
  std::string token;
  for (int i = 0; i < 8; ++i) {
    token += formatHex(source(), 8, HexCase::lower);
  }
  return token;
}

// Ignores parameters, letter case and spaces before the semicolon, so "Application/JSON ;
// charset=utf-8" matches application/json. A request without the header matches nothing.
bool mediaTypeIs(const httplib::Request& request, std::string_view expected) {
  std::string type = request.get_header_value("Content-Type");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') {
    type.pop_back();
  }
  return equalsIgnoringAsciiCase(type, expected);
}

// Uses the same member names that readDevice looks up, so a field added or renamed here has to
// change there as well.
void writeDevice(JsonWriter& writer, const DeviceEntry& device) {
  writer.beginObject();
  writer.key("id");
  writer.unsignedNumber(device.id);
  writer.member("brand", device.brand);
  writer.member("model", device.model);
  writer.member("vendorId", device.vendorId);
  writer.member("deviceId", device.deviceId);
  writer.memberIfPresent("deviceType", device.deviceType);
  writer.memberIfPresent("deviceWebName", device.deviceWebName);
  writer.member("approved", device.approved);
  writer.memberIfPresent("machineIdentification", device.machineIdentification);
  writer.endObject();
}

std::string devicesJson(const std::vector<DeviceEntry>& devices) {
  std::string json;
  JsonWriter writer(json);
  writer.beginArray();
  for (const auto& device : devices) {
    writeDevice(writer, device);
  }
  writer.endArray();
  return json;
}

// Reads one registry object; returns why it is not one, or an empty text. `requireId` is for
// the registry file, whose records carry their ids.
std::string readDevice(simdjson::dom::element element, bool requireId, DeviceEntry& device) {
  simdjson::dom::object object;
  if (element.get_object().get(object) != simdjson::SUCCESS) {
    return "an element is not an object";
  }
  // A missing key and a value of another type both surface as an error from the chained lookup, so
  // either one fails.
  const auto text = [&](const char* key, std::string& out) -> bool {
    std::string_view value;
    if (object.at_key(key).get_string().get(value) != simdjson::SUCCESS) {
      return false;
    }
    out.assign(value);
    return true;
  };
  // A missing key or a JSON null clears the field and succeeds; only a present value that is not a
  // text is an error.
  const auto optionalText = [&](const char* key, std::optional<std::string>& out) -> bool {
    simdjson::dom::element value;
    if (object.at_key(key).get(value) != simdjson::SUCCESS || value.is_null()) {
      out.reset();
      return true;
    }
    std::string_view string;
    if (value.get_string().get(string) != simdjson::SUCCESS) {
      return false;
    }
    out = std::string(string);
    return true;
  };
  // Stays 0 when no usable id is given, which is accepted only if requireId is false;
  // registerDevices then assigns the real one.
  std::uint64_t id = 0;
  const auto idResult = object.at_key("id").get_uint64().get(id);
  // The upper limit keeps the narrowing below exact: 4294967296 would turn into 0. Zero itself is
  // refused because queryDevices uses it to mean an unknown device.
  if (requireId && (idResult != simdjson::SUCCESS || id == 0 ||
                    id > std::numeric_limits<std::uint32_t>::max())) {
    return "a record has no id from 1 to 4294967295";
  }
  device.id = static_cast<std::uint32_t>(id);
  if (!text("brand", device.brand) || !text("model", device.model) ||
      !text("vendorId", device.vendorId) || !text("deviceId", device.deviceId)) {
    return "a record lacks one of the texts brand, model, vendorId, deviceId";
  }
  // Required in registrations too, although registerDevices then replaces the value with false.
  if (object.at_key("approved").get_bool().get(device.approved) != simdjson::SUCCESS) {
    return "a record lacks the boolean approved";
  }
  if (!optionalText("deviceType", device.deviceType) ||
      !optionalText("deviceWebName", device.deviceWebName) ||
      !optionalText("machineIdentification", device.machineIdentification)) {
    return "an optional text of a record is not a text";
  }
  return {};
}

// Stops at the first bad record and returns its problem. Records read before it are already in
// out, so callers must discard the vector on failure.
std::string readDevices(const std::string& json, bool requireId, std::vector<DeviceEntry>& out) {
  // Elements and their texts point into memory owned by the parser, so it must outlive the loop;
  // readDevice copies the texts into the device.
  simdjson::dom::parser parser;
  simdjson::dom::array array;
  if (parser.parse(json).get_array().get(array) != simdjson::SUCCESS) {
    return "not a JSON array";
  }
  for (simdjson::dom::element element : array) {
    DeviceEntry device;
    if (auto problem = readDevice(element, requireId, device); !problem.empty()) {
      return problem;
    }
    out.push_back(std::move(device));
  }
  return {};
}

// Fills in only the keys that are present, leaving the other members at their defaults. On a
// problem the reply may be half filled, so the caller must drop it.
std::string scriptedReplyFrom(simdjson::dom::object object, ScriptedReply& reply) {
  for (auto [key, value] : object) {
    bool ok = true;
    std::uint64_t number = 0;
    // Already read and checked by queueReplies; skipped here so that it is not reported as
    // unknown.
    if (key == "path") {
      continue;
    } else if (key == "status") {
      // Accepts 100 to 599, so 99 and 600 are both refused.
      ok = value.get_uint64().get(number) == simdjson::SUCCESS && number >= 100 && number < 600;
      reply.status = static_cast<int>(number);
    } else if (key == "body") {
      std::string_view body;
      ok = value.get_string().get(body) == simdjson::SUCCESS;
      reply.body.assign(body);
    } else if (key == "generatedBodySize") {
      ok = value.get_uint64().get(number) == simdjson::SUCCESS;
      reply.generatedBodySize = static_cast<std::size_t>(number);
    } else if (key == "chunked") {
      ok = value.get_bool().get(reply.chunked) == simdjson::SUCCESS;
    } else if (key == "chunkSize") {
      // A size of 0 would make each piece empty, and the streamed body would never advance.
      ok = value.get_uint64().get(number) == simdjson::SUCCESS && number > 0;
      reply.chunkSize = static_cast<std::size_t>(number);
    } else if (key == "chunkIntervalMs") {
      ok = value.get_uint64().get(number) == simdjson::SUCCESS;
      reply.chunkInterval = std::chrono::milliseconds(number);
    } else if (key == "delayMs") {
      ok = value.get_uint64().get(number) == simdjson::SUCCESS;
      reply.delay = std::chrono::milliseconds(number);
    } else if (key == "dropConnection") {
      ok = value.get_bool().get(reply.dropConnection) == simdjson::SUCCESS;
    } else if (key == "echoRequest") {
      ok = value.get_bool().get(reply.echoRequest) == simdjson::SUCCESS;
    } else if (key == "headers") {
      simdjson::dom::object headers;
      ok = value.get_object().get(headers) == simdjson::SUCCESS;
      for (auto [name, headerValue] : headers) {
        std::string_view text;
        // Keeps an earlier failure, so a later valid header cannot hide a bad one. Headers go into
        // a list, so repeated names are kept.
        ok = ok && headerValue.get_string().get(text) == simdjson::SUCCESS;
        reply.headers.emplace_back(std::string(name), std::string(text));
      }
    } else {
      // Refusing unknown keys makes a misspelt one show up as an error instead of as a reply that
      // quietly lacks the setting.
      return "unknown key " + std::string(key);
    }
    if (!ok) {
      return "bad value for " + std::string(key);
    }
  }
  return {};
}

// Used for both the echo and the request log, so the two leave out the same headers.
bool isAddedByServer(const std::string& header) {
  return header == "REMOTE_ADDR" || header == "REMOTE_PORT" || header == "LOCAL_ADDR" ||
         header == "LOCAL_PORT";
}

// The request in the three forms servers reflect it in: as text, as a JSON object and as a
// form.
std::string echoed(const httplib::Request& request) {
  std::string text = request.method + " " + request.target + " " + request.version + "\n";
  std::string json;
  JsonWriter writer(json);
  writer.beginObject();
  std::string form;
  for (const auto& [name, value] : request.headers) {
    if (isAddedByServer(name)) {
      continue;
    }
    text.append(name).append(": ").append(value).append("\n");
    writer.member(name, value);
    // Each header pair ends with a separator, so the body field can be appended after the loop
    // without a special case for having no headers.
    form.append(percentEncode(name)).append("=").append(percentEncode(value)).append("&");
  }
  writer.member("body", request.body);
  writer.endObject();
  form.append("body=").append(percentEncode(request.body));
  // The text part already ends with a line break, so the added one makes the blank line between
  // headers and body.
  return text + "\n" + request.body + "\n" + json + "\n" + form;
}

// Closes the request's connection at once, so the client gets no reply at all.
void dropConnection(const httplib::Request& request) {
  // Shuts the socket down but does not close it, because the descriptor still belongs to the
  // server. The request offers a descriptor only through its TLS session, so without one nothing
  // happens.
  if (request.ssl != nullptr) {
    ::shutdown(SSL_get_fd(request.ssl), SHUT_RDWR);
  }
}

// Runs after dispatch has released m_mutex, so a long delay occupies this worker but does not hold
// up requests on other threads.
void applyScripted(const ScriptedReply& reply,
                   const httplib::Request& request,
                   httplib::Response& response) {
  if (reply.delay.count() > 0) {
    std::this_thread::sleep_for(reply.delay);
  }
  if (reply.dropConnection) {
    dropConnection(request);
    response.status = 500;
    return;
  }
  response.status = reply.status;
  std::string contentType(kJson);
  for (const auto& [name, value] : reply.headers) {
    // The content type is set aside because the calls that set the body take it as an argument;
    // other headers are added as they are.
    if (equalsIgnoringAsciiCase(name, "Content-Type")) {
      contentType = value;
    } else {
      response.set_header(name, value);
    }
  }
  // A generated size, chunking or an interval each select streaming. echoRequest has an effect
  // only on the plain path below, and chunkSize only on the streamed one.
  const bool streamed =
      reply.generatedBodySize > 0 || reply.chunked || reply.chunkInterval.count() > 0;
  if (!streamed) {
    response.set_content(reply.echoRequest ? echoed(request) + reply.body : reply.body,
                         contentType);
    return;
  }
  const std::size_t total =
      reply.generatedBodySize > 0 ? reply.generatedBodySize : reply.body.size();
  // A generated body keeps just one piece in memory and sends it repeatedly: for 1000000 bytes in
  // pieces of 65536, that is 15 full pieces and a last one of 16960. The text is shared because
  // the server calls the providers after this function has returned.
  auto source = std::make_shared<const std::string>(
      reply.generatedBodySize > 0 ? std::string(std::min(reply.chunkSize, total), 'x')
                                  : reply.body);
  const bool generated = reply.generatedBodySize > 0;
  const auto writePiece = [source, total, generated, chunkSize = reply.chunkSize,
                           interval = reply.chunkInterval](std::size_t offset,
                                                           httplib::DataSink& sink) {
    // Waits between pieces but not before the first: 10 bytes in pieces of 4 go out as 4, 4 and 2
    // with two waits.
    if (offset > 0 && interval.count() > 0) {
      std::this_thread::sleep_for(interval);
    }
    // Relies on offset being below total, since the unsigned subtraction would otherwise wrap
    // around.
    const std::size_t length = std::min(chunkSize, total - offset);
    // Generated text is the same everywhere, so every piece starts at the front of the buffer; a
    // real body is read from the offset.
    const char* data = generated ? source->data() : source->data() + offset;
    return sink.write(data, length);
  };
  if (reply.chunked) {
    response.set_chunked_content_provider(
        contentType, [writePiece, total](std::size_t offset, httplib::DataSink& sink) {
          // A chunked reply announces no length, so the end has to be signalled with done. An
          // empty body ends on the first call.
          if (offset >= total) {
            sink.done();
            return true;
          }
          return writePiece(offset, sink);
        });
  } else {
    // The total is announced as the content length, and the server asks for pieces until that many
    // bytes are written, so no end signal is needed.
    response.set_content_provider(
        total, contentType,
        [writePiece](std::size_t offset, std::size_t /*length*/, httplib::DataSink& sink) {
          return writePiece(offset, sink);
        });
  }
}

}  // namespace

// The entry point for the registry file, whose records must bring their own ids, unlike those sent
// by clients.
std::string parseDevices(const std::string& json, std::vector<DeviceEntry>& devices) {
  return readDevices(json, true, devices);
}

PolicyService::PolicyService(ServiceOptions options, std::vector<DeviceEntry> devices)
    : m_options(std::move(options)), m_devices(std::move(devices)) {}

// The handler captures this, so the service must stay in place and outlive the server's handling
// of requests.
void PolicyService::install(httplib::Server& server) {
  // One dispatcher behind catch-all routes: handlers run after the body has been read, which
  // the request log and the scripted replies need.
  const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    dispatch(request, response);
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
}

void PolicyService::dispatch(const httplib::Request& request, httplib::Response& response) {
  if (request.path.starts_with(kControlPrefix)) {
    // An interface that is switched off, a wrong token and an unknown control path all give the
    // same 404 answer.
    if (m_options.controlToken.empty() ||
        request.get_header_value("X-Control-Token") != m_options.controlToken) {
      replyError(response, 404, "not_found");
      return;
    }
    if (request.method == "POST" && request.path == "/control/replies") {
      queueReplies(request, response);
    } else if (request.method == "GET" && request.path == "/control/requests") {
      listRequests(response);
    } else if (request.method == "DELETE" && request.path == "/control/requests") {
      clearRequests(response);
    } else if (request.method == "GET" && request.path == "/control/tokens") {
      listIssuedTokens(response);
    } else {
      replyError(response, 404, "not_found");
    }
    return;
  }

  // Taken out under the lock but applied after it, because applying it may sleep.
  std::optional<ScriptedReply> scripted;
  {
    // Recording and taking the reply happen under one lock, so requests to the same path receive
    // queued replies in the order in which they are listed.
    std::lock_guard lock(m_mutex);
    RecordedRequest recorded{request.method, request.target,     request.path, {},
                             request.body,   request.remote_port};
    for (const auto& [name, value] : request.headers) {
      // cpp-httplib adds these itself; they did not come from the client.
      if (isAddedByServer(name)) {
        continue;
      }
      recorded.headers.emplace_back(name, value);
    }
    // Recorded before any check, so refused requests and unknown paths appear in the log as well.
    m_requests.push_back(std::move(recorded));
    // Matches on the path alone, without method or query, so a GET and a POST to /v1/devices draw
    // from the same queue.
    if (auto queue = m_scripted.find(request.path); queue != m_scripted.end()) {
      scripted = std::move(queue->second.front());
      queue->second.pop_front();
      // An entry in m_scripted always holds at least one reply; the front call above depends on
      // that.
      if (queue->second.empty()) {
        m_scripted.erase(queue);
      }
    }
  }
  // A queued reply replaces the endpoint entirely, so neither the token nor the API key is checked
  // for it.
  if (scripted) {
    applyScripted(*scripted, request, response);
  } else if (request.method == "POST" && request.path == m_options.tokenPath) {
    issueToken(request, response);
  } else if (request.method == "GET" && request.path == kRulesPath) {
    serveRules(request, response);
  } else if (request.method == "GET" && request.path == kDevicesPath) {
    queryDevices(request, response);
  } else if (request.method == "POST" && request.path == kDevicesPath) {
    registerDevices(request, response);
  } else {
    replyError(response, 404, "not_found");
  }
}

// Checks the form first, then the grant type, then the client, so the error code names the first
// thing that is wrong.
void PolicyService::issueToken(const httplib::Request& request, httplib::Response& response) {
  if (!mediaTypeIs(request, "application/x-www-form-urlencoded")) {
    replyError(response, 400, "invalid_request");
    return;
  }
  const auto form = parseForm(request.body);
  if (!form) {
    replyError(response, 400, "invalid_request");
    return;
  }
  const auto field = [&](const char* name) -> std::optional<std::string> {
    const auto found = form->find(name);
    return found == form->end() ? std::nullopt : std::optional<std::string>(found->second);
  };
  const auto grantType = field("grant_type");
  if (!grantType) {
    replyError(response, 400, "invalid_request");
    return;
  }
  if (*grantType != "client_credentials") {
    replyError(response, 400, "unsupported_grant_type");
    return;
  }
  // A missing field compares unequal to any text, so absent and wrong credentials get the same
  // answer.
  if (field("client_id") != m_options.clientId ||
      field("client_secret") != m_options.clientSecret) {
    replyError(response, 401, "invalid_client");
    return;
  }
  const std::string token = randomToken();
  {
    std::lock_guard lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    // Dropping expired tokens at each issue bounds the map by the tokens still valid. The test is
    // the exact opposite of the one in authorize, so no accepted token is removed.
    std::erase_if(m_tokens, [&](const auto& entry) { return entry.second <= now; });
    // The steady clock keeps expiry unaffected by changes to the system time. With a lifetime of
    // 300, a token issued at second 1000 is refused from second 1300 on.
    m_tokens.emplace(token, now + m_options.tokenLifetime);
    // Kept apart from m_tokens so that the control interface can still list tokens that have
    // expired.
    m_issuedTokens.push_back(token);
  }
  // What a standard identity provider answers to this grant: no refresh token.
  std::string json;
  JsonWriter writer(json);
  writer.beginObject();
  writer.member("access_token", token);
  writer.key("expires_in");
  writer.unsignedNumber(static_cast<std::uint64_t>(m_options.tokenLifetime.count()));
  writer.key("refresh_expires_in");
  writer.unsignedNumber(0);
  writer.member("token_type", "Bearer");
  writer.member("scope", "");
  writer.endObject();
  replyJson(response, 200, json);
}

// On false the error reply is already filled in, so the caller only has to return. A token problem
// gives 401 and is checked before the API key, whose failure gives 403.
bool PolicyService::authorize(const httplib::Request& request, httplib::Response& response) {
  constexpr std::string_view kBearer = "Bearer ";
  const std::string authorization = request.get_header_value("Authorization");
  bool tokenValid = false;
  // Reading the value returns just one header, so the count makes sure that no second one goes
  // unnoticed.
  if (request.get_header_value_count("Authorization") == 1 && authorization.starts_with(kBearer)) {
    std::lock_guard lock(m_mutex);
    // Skips the 7 characters of the prefix, so "Bearer abc" looks up "abc".
    const auto found = m_tokens.find(authorization.substr(kBearer.size()));
    tokenValid = found != m_tokens.end() && found->second > std::chrono::steady_clock::now();
  }
  if (!tokenValid) {
    response.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    replyError(response, 401, "invalid_token");
    return false;
  }
  if (request.get_header_value_count("X-Authorization") != 1 ||
      request.get_header_value("X-Authorization") != m_options.apiKey) {
    replyError(response, 403, "forbidden");
    return false;
  }
  return true;
}

void PolicyService::serveRules(const httplib::Request& request, httplib::Response& response) {
  if (!authorize(request, response)) {
    return;
  }
  if (request.get_param_value("platform") != "macos") {
    replyError(response, 400, "unsupported_platform");
    return;
  }
  // Read on every request, so a demo can change the rules while the service runs.
  std::ifstream file(m_options.rulesFile, std::ios::binary);
  std::stringstream rules;
  rules << file.rdbuf();
  // Fails when the file cannot be opened; an empty file still gives 200 with an empty body.
  if (!file) {
    replyError(response, 500, "rules_unavailable");
    return;
  }
  // The content goes out unparsed and unchanged, whatever it holds.
  replyJson(response, 200, rules.str());
}

void PolicyService::queryDevices(const httplib::Request& request, httplib::Response& response) {
  if (!authorize(request, response)) {
    return;
  }
  if (!request.has_param("deviceIds")) {
    replyError(response, 400, "missing_device_ids");
    return;
  }
  // The whole value is compared with one vendor id followed directly by one device id: "1a2b" and
  // "3c4d" match "1a2b3c4d".
  const std::string wanted = request.get_param_value("deviceIds");
  std::vector<DeviceEntry> matches;
  {
    // Matches are copied under the lock so that the JSON can be built after it is released.
    std::lock_guard lock(m_mutex);
    std::copy_if(
        m_devices.begin(), m_devices.end(), std::back_inserter(matches),
        [&](const DeviceEntry& device) { return device.vendorId + device.deviceId == wanted; });
  }
  if (matches.empty()) {
    // The registry's way to say "unknown": one record with id 0, not approved.
    matches.push_back(DeviceEntry{});
  }
  replyJson(response, 200, devicesJson(matches));
}

// Registers all submitted devices or none: the duplicate check covers the whole list before the
// first one is stored.
void PolicyService::registerDevices(const httplib::Request& request, httplib::Response& response) {
  if (!authorize(request, response)) {
    return;
  }
  if (!mediaTypeIs(request, kJson)) {
    replyError(response, 415, "unsupported_media_type");
    return;
  }
  std::vector<DeviceEntry> submitted;
  // An empty array is refused like a malformed one, so a 201 answer means at least one device was
  // added.
  if (!readDevices(request.body, false, submitted).empty() || submitted.empty()) {
    replyError(response, 400, "invalid_device");
    return;
  }
  // Held from the duplicate check to the last insertion, so two simultaneous registrations of one
  // device cannot both succeed.
  std::lock_guard lock(m_mutex);
  const auto known = [&](const DeviceEntry& candidate, auto begin, auto end) {
    return std::any_of(begin, end, [&](const DeviceEntry& device) {
      return device.vendorId == candidate.vendorId && device.deviceId == candidate.deviceId;
    });
  };
  for (auto it = submitted.begin(); it != submitted.end(); ++it) {
    // Compares with the registry and with the entries before this one; going further would make
    // each device match itself. For A, B, A the third entry causes the 409.
    if (known(*it, m_devices.begin(), m_devices.end()) || known(*it, submitted.begin(), it)) {
      replyError(response, 409, "device_already_registered");
      return;
    }
  }
  // Continues after the highest id in use: 3 and 7 lead to 8, and an empty registry starts at 1.
  std::uint32_t nextId = 1;
  for (const auto& device : m_devices) {
    nextId = std::max(nextId, device.id + 1);
  }
  for (auto& device : submitted) {
    // Changes the submitted entry itself, so the reply shows the assigned ids and the cleared
    // approval.
    device.id = nextId++;
    // Approval is the registry's decision, never the registering client's.
    device.approved = false;
    m_devices.push_back(device);
  }
  replyJson(response, 201, devicesJson(submitted));
}

// Appends one reply for a path. Each is used once, so a test that wants three scripted answers
// posts three times.
void PolicyService::queueReplies(const httplib::Request& request, httplib::Response& response) {
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  std::string_view path;
  if (parser.parse(request.body).get_object().get(object) != simdjson::SUCCESS ||
      object.at_key("path").get_string().get(path) != simdjson::SUCCESS) {
    replyError(response, 400, "expected an object with a path");
    return;
  }
  ScriptedReply reply;
  if (auto problem = scriptedReplyFrom(object, reply); !problem.empty()) {
    // The explanation, which names the offending key, is sent as the error code.
    replyError(response, 400, problem);
    return;
  }
  std::lock_guard lock(m_mutex);
  // The path is copied because the view points into the parser, which ends with this call. It must
  // equal the request path exactly, without a query.
  m_scripted[std::string(path)].push_back(std::move(reply));
  response.status = 204;
}

void PolicyService::listRequests(httplib::Response& response) {
  std::string json;
  JsonWriter writer(json);
  writer.beginArray();
  {
    std::lock_guard lock(m_mutex);
    // Entries come out in the order they were recorded. Holding the lock while writing them makes
    // new requests wait until the list is complete.
    for (const auto& request : m_requests) {
      writer.beginObject();
      writer.member("method", request.method);
      writer.member("target", request.target);
      writer.member("path", request.path);
      writer.key("headers");
      writer.beginArray();
      for (const auto& [name, value] : request.headers) {
        // Headers are written as name and value pairs in arrays, because an object could not hold
        // a repeated name reliably.
        writer.beginArray();
        writer.string(name);
        writer.string(value);
        writer.endArray();
      }
      writer.endArray();
      writer.member("body", request.body);
      writer.key("remotePort");
      // A negative port becomes 0 first; cast directly, -1 would appear as 18446744073709551615.
      writer.unsignedNumber(static_cast<std::uint64_t>(std::max(request.remotePort, 0)));
      writer.endObject();
    }
  }
  writer.endArray();
  replyJson(response, 200, json);
}

// Lists every token issued since the service started, oldest first, including expired ones.
void PolicyService::listIssuedTokens(httplib::Response& response) {
  std::string json;
  JsonWriter writer(json);
  writer.beginArray();
  {
    std::lock_guard lock(m_mutex);
    for (const auto& token : m_issuedTokens) {
      writer.string(token);
    }
  }
  writer.endArray();
  replyJson(response, 200, json);
}

// Empties only the request log; queued replies, tokens and registered devices stay, so a test can
// start counting afresh without losing its setup.
void PolicyService::clearRequests(httplib::Response& response) {
  std::lock_guard lock(m_mutex);
  m_requests.clear();
  response.status = 204;
}

}  // namespace proctor::policy_service
