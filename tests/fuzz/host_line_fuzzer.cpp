// Host input lines through the reader's parsing and echo into the controller's command handling,
// with both monitors over fake facilities behind it. Every line written must be one JSON object;
// the echo must hold the same JSON as the line; a line that does not parse must be reported; the
// replies and the kill must be those the dispatch rules give.
#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/output.h"
#include "fuzz_support.h"
#include "host/stdio_client.h"
#include "support/host/controller_over_fakes.h"

namespace proctor {
namespace {

using fuzz::check;

constexpr std::string_view kEchoPrefix = "Input received from stdin: ";
constexpr std::string_view kParseErrorPrefix = "Error deserializing JSON from stdin: ";
constexpr std::string_view kInvalidMessagePrefix = "Invalid message: ";

AudioDeviceReadings readings(std::uint32_t id,
                             std::string name,
                             std::uint32_t transport,
                             std::string model) {
  return {.objectId = id,
          .uid = "uid-" + std::to_string(id),
          .name = std::move(name),
          .transportCode = transport,
          .manufacturer = "Maker \"Q\"\\",
          .modelUid = std::move(model)};
}

// The controller started over real monitors, as the agent starts it. Its reader waits on a pipe
// that never delivers; lines reach the reader's handling through its test entry point. Built
// once and kept for the whole run, as the agent keeps it.
struct Agent {
  Agent() {
    // Names with quotes, control characters, a line separator and a byte that is not UTF-8 go
    // through the writer in every report.
    controller.library.addDevice(
        readings(1, "Speakers \"HD\"\t\xe2\x80\xa8", kTransportBuiltIn, ""));
    controller.library.addDevice(readings(2, "Headset \xff/", kTransportUsb, "Headset:0D8C:0014"));
    controller.library.addDevice(readings(3, "Buds", kTransportBluetooth, "8223 4c"));
    controller.library.setDefaultOutput(2);
    controller.library.setDefaultSystemOutput(2);
    controller.rules.unallowedProcesses().set(
        {{1, "Chess", "Chess"}, {2, "Mail", "Mail"}, {3, "\xc3\xa9tude", "Etude"}});
    controller.applications.setApplications(
        {testing::application(10, "Chess Trainer"), testing::application(11, "Mail"),
         testing::application(12, "\xc3\x89tude (2)"), testing::application(13, "Shell")});
    controller.applications.setTerminationResult(11, TerminationResult::refused);
    controller.applications.setTerminationResult(12, TerminationResult::gone);
    controller.start();
    controller.queue.runPending();
    output.takeLines();
  }

  fuzz::WireLineChecker output;
  testing::ControllerOverFakes controller{"9.9.9"};
};

Agent& agent() {
  // Never destroyed: the reader thread lives as long as the process, as in the agent.
  static Agent* const instance = new Agent;
  return *instance;
}

std::string_view logMessage(simdjson::dom::parser& parser,
                            const std::string& line,
                            std::string_view level) {
  simdjson::dom::element root = parser.parse(line).value_unsafe();
  std::string_view type;
  if (root["type"].get(type) != simdjson::SUCCESS || type != "log.message" ||
      std::string_view(root["data"]["level"].get_string().value_unsafe()) != level) {
    fuzz::fail("expected a log line of another level", line);
  }
  return root["data"]["message"].get_string().value_unsafe();
}

// How the agent quotes a line: whole up to its cap, else cut with a note of the full length.
std::string quoted(std::string_view prefix, std::string_view line) {
  std::string text(prefix);
  if (line.size() <= kMaxQuotedBytes) {
    return text.append(line);
  }
  std::size_t cut = kMaxQuotedBytes;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return text.append(line.substr(0, cut))
      .append("\u2026 (")
      .append(std::to_string(line.size()))
      .append(" bytes)");
}

constexpr std::string_view kReplyKinds[] = {"available-devices", "device-status",
                                            "forbidden-program", "current-path", "current-version"};
constexpr std::string_view kKillPrefix = "Killing application ";

// What the controller owes one object, worked out here apart from it: the kinds of its replies
// in order, and the process it may try to end. Where a key occurs more than once, its last
// occurrence counts.
struct Expected {
  std::vector<std::string_view> replies;
  std::optional<std::int64_t> processId;
  // A payload whose double value is a process id may still be written as no integer
  // (4242.0000000000001); this reference sees the double only, so it lets the kill go either way.
  bool killOptional = false;
};

std::optional<simdjson::dom::element> lastMember(simdjson::dom::object object,
                                                 std::string_view key) {
  std::optional<simdjson::dom::element> found;
  for (const auto member : object) {
    if (member.key == key) {
      found = member.value;
    }
  }
  return found;
}

Expected expectedFor(simdjson::dom::object object) {
  const auto data = lastMember(object, "data");
  const auto type = lastMember(object, "type");
  simdjson::dom::object fields;
  std::string_view envelope;
  std::string_view name;
  if (!data || !type || data->get(fields) != simdjson::SUCCESS || fields.size() == 0) {
    return {};
  }
  const auto command = lastMember(fields, "type");
  if (!command || type->get(envelope) != simdjson::SUCCESS || envelope != "app.message" ||
      command->get(name) != simdjson::SUCCESS) {
    return {};
  }
  if (name == "connected") {
    return {{"device-status", "forbidden-program"}, std::nullopt};
  }
  if (name == "request-available-devices") {
    return {{"available-devices"}, std::nullopt};
  }
  if (name == "current-path" || name == "current-version") {
    return {{name}, std::nullopt};
  }
  const auto payload = lastMember(fields, "payload");
  if (name != "kill-program" || !payload) {
    return {};
  }
  // Only a whole number that a 32-bit process id can hold names a process.
  double value = 0;
  if (payload->is_int64()) {
    value = static_cast<double>(payload->get_int64().value_unsafe());
  } else if (payload->is_double()) {
    value = payload->get_double().value_unsafe();
  } else {
    return {};
  }
  if (!(value >= INT32_MIN && value <= INT32_MAX) || std::trunc(value) != value) {
    return {};
  }
  return {{}, static_cast<std::int64_t>(value), payload->is_double()};
}

// Parsers kept across inputs: allocating one per line would dominate the run time.
struct Parsers {
  Parsers() {
    // The reader's own limits, so that both agree on which lines parse.
    check(reference.allocate(kParserCapacity, StdioClient::kMaxNestingDepth) == simdjson::SUCCESS &&
              echo.allocate(kParserCapacity, StdioClient::kMaxNestingDepth) == simdjson::SUCCESS,
          "cannot allocate the parsers");
  }
  static constexpr std::size_t kParserCapacity = 64 * 1024;
  simdjson::dom::parser reference;
  simdjson::dom::parser echo;
  simdjson::dom::parser output;
};

// What the reader must have written for `line`, and that the controller's replies are sound.
void checkLine(std::string_view line, const std::vector<std::string>& written) {
  static Parsers* const parsers = new Parsers;
  simdjson::dom::element element;
  const auto error = parsers->reference.parse(line.data(), line.size()).get(element);
  simdjson::dom::parser& parser = parsers->output;

  // A number this parser cannot hold: whether the rest of the line is sound is for the agent's
  // own number-tolerant check to say, which this reference does not repeat. Every line written
  // has still passed the wire checks.
  if (error == simdjson::NUMBER_ERROR) {
    return;
  }
  if (error || (!element.is_object() && !element.is_array())) {
    check(written.size() == (isValidUtf8(line) ? 2u : 1u),
          "a malformed line gave other than its warnings", line);
    const std::string_view description = logMessage(parser, written[0], "warn");
    check(
        description.starts_with(kParseErrorPrefix) && description.size() > kParseErrorPrefix.size(),
        "the parse error warning lacks its description", written[0]);
    if (written.size() == 2) {
      check(logMessage(parser, written[1], "warn") == quoted(kInvalidMessagePrefix, line),
            "the invalid-message warning does not quote the line", written[1]);
    }
    return;
  }
  if (element.is_array()) {
    check(written.empty(), "a line holding an array was not dropped silently", line);
    return;
  }

  check(!written.empty(), "an object was not echoed", line);
  const std::string_view echo = logMessage(parser, written[0], "debug");
  check(echo.starts_with(kEchoPrefix), "the first line is not the echo", written[0]);
  const std::string echoed(echo.substr(kEchoPrefix.size()));
  simdjson::dom::element echoedElement;
  if (line.size() <= kMaxQuotedBytes) {
    check(parsers->echo.parse(echoed).get(echoedElement) == simdjson::SUCCESS,
          "the echo is not JSON", written[0]);
    check(simdjson::to_string(echoedElement) == simdjson::to_string(element),
          "the echo holds other JSON than the line", written[0]);
  }

  const Expected expected = expectedFor(element.get_object().value_unsafe());
  std::vector<std::string_view> replies;
  std::vector<std::string> kills;
  for (std::size_t index = 1; index < written.size(); ++index) {
    simdjson::dom::element reply = parser.parse(written[index]).value_unsafe();
    if (std::string_view(reply["type"].get_string().value_unsafe()) == "app.message") {
      std::string_view kind;
      check(reply["data"]["type"].get(kind) == simdjson::SUCCESS, "a reply without its kind",
            written[index]);
      const auto known = std::find(std::begin(kReplyKinds), std::end(kReplyKinds), kind);
      check(known != std::end(kReplyKinds), "a reply of an unknown kind", written[index]);
      replies.push_back(*known);
      continue;
    }
    const std::string_view message = reply["data"]["message"].get_string().value_unsafe();
    if (message.starts_with(kKillPrefix)) {
      kills.emplace_back(message);
    }
  }
  check(replies == expected.replies, "the replies are not those the command owes", line);
  const std::vector<std::string> expectedKills =
      expected.processId
          ? std::vector<std::string>{std::string(kKillPrefix) + std::to_string(*expected.processId)}
          : std::vector<std::string>{};
  check(kills == expectedKills || (expected.killOptional && kills.empty()),
        "a kill for another process id than the payload names", line);
}

}  // namespace
}  // namespace proctor

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace proctor;
  Agent& running = agent();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Cut as the reader cuts: each line without its line feed; a last line without one as well,
  // so that every byte is read.
  while (!input.empty()) {
    const auto lineFeed = input.find('\n');
    const std::string_view line = input.substr(0, lineFeed);
    input = lineFeed == std::string_view::npos ? std::string_view() : input.substr(lineFeed + 1);
    running.controller.manager->clientForTesting().handleLineForTesting(line);
    checkLine(line, running.output.takeLines());
  }
  return 0;
}
