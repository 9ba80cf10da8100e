// The protocol's schemas against the agent's own encoder, hand-broken lines and host commands.
#include "support/agent/wire_schema_check.h"

#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/messages.h"

namespace proctor::testing {
namespace {

using ::testing::HasSubstr;

// A fully filled device whose id, 4294967295, is the largest unsigned 32-bit value, so the
// schema's id rule is tried at that end of the range. Only the name varies, which lets a test pass
// awkward or empty text through the encoder.
MessageDevice device(std::string name) {
  return MessageDevice{.unmanagedId = "alsa_output.usb-Acme_Headset-00.analog-stereo",
                       .name = std::move(name),
                       .shortName = "Acme",
                       .id = "4294967295",
                       .isActive = true,
                       .isAuthorized = false,
                       .vendorId = "0D8C",
                       .productId = "0014",
                       .deviceWebName = "Acme USB Headset (0d8c:0014)"};
}

// What the agent reports before it knows any default output device.
MessageDevice placeholder() {
  // The id is the single character "0", which the schema has to accept even though it refuses a
  // leading zero as in "07".
  MessageDevice device;
  device.id = "0";
  return device;
}

// The indices of the lines reported, and the problem reported for each.
std::vector<std::pair<std::size_t, std::string>> problemsOf(const WireCheckResult& result) {
  // Keeps the order of the report, so that entry i can be compared with the i-th broken line.
  std::vector<std::pair<std::size_t, std::string>> problems;
  for (const auto& [index, problem] : result.problems) {
    problems.emplace_back(index, problem);
  }
  return problems;
}

TEST(WireSchemaTest, SchemasAreValidJsonSchemas) {
  // One valid line is needed because checkWireLines returns early on an empty list, and the
  // schemas would then never be looked at.
  const WireCheckResult result = checkWireLines(
      {R"({"type":"log.message","data":{"message":"x","level":"info"}})"}, {.checkSchemas = true});
  EXPECT_TRUE(result.ran) << result.error;
  EXPECT_TRUE(result.problems.empty());
}

// Runs the agent's real encoder rather than hand-written JSON, so a change to either the encoder
// or the schemas that the other does not follow fails here. Each record kind appears with ordinary
// values and, where it has lists or free text, with empty or difficult ones.
TEST(WireSchemaTest, EveryRecordTheAgentEncodesMatchesItsSchema) {
  // Holds a quote, a line feed, a backslash and a tab, which JSON must escape, along with a slash,
  // a delete character, an accented letter and an emoji beyond the 16-bit range.
  const std::string awkward = "Fone \"Pro\"\nSaída / 🎧 \\ \x7f\t";
  // Two log texts need care when edited. One holds bytes that are not valid UTF-8, yet the encoded
  // line must still be valid. The other gives its length, 12, explicitly: 4 characters before the
  // zero byte, the byte itself and 7 after it. Without the length the string would end at the zero
  // byte. The process ids include -2147483648, the lowest signed 32-bit value.
  const std::vector<std::string> lines = {
      encodeJson(MessageLog{{"Starting proctoring...", LogLevel::info}}),
      encodeJson(MessageLog{{"", LogLevel::debug}}),
      encodeJson(MessageLog{{awkward, LogLevel::warn}}),
      encodeJson(MessageLog{{"bad \xff\xfe utf-8", LogLevel::error}}),
      encodeJson(MessageLog{{std::string("nul \0 inside", 12), LogLevel::error}}),
      encodeJson(MessageApp<MessageDevices>{}),
      encodeJson(MessageApp<MessageDevices>{{{device(awkward), device(""), placeholder()}}}),
      encodeJson(MessageApp<MessageDeviceStatus>{{device("Acme USB Headset")}}),
      encodeJson(MessageApp<MessageDeviceStatus>{{placeholder()}}),
      encodeJson(MessageApp<MessageProcessList>{}),
      encodeJson(MessageApp<MessageProcessList>{
          {{{"Chess Trainer", true, false, "4242"}, {awkward, true, false, "-2147483648"}}}}),
      encodeJson(MessageApp<MessageCurrentPath>{{"/tmp/dir with space/é"}}),
      encodeJson(MessageApp<MessageCurrentVersion>{{"0.1.0"}}),
  };
  const WireCheckResult result = checkWireLines(lines);
  // Without this check a validator that failed to start would leave `problems` empty and the test
  // would pass.
  ASSERT_TRUE(result.ran) << result.error;
  for (const auto& [index, problem] : result.problems) {
    ADD_FAILURE() << lines[index] << "\n  " << problem;
  }
}

// Every case is meant to break the protocol in one way and to draw exactly one report, which the
// size comparison below relies on. A new case that drew two reports would fail that comparison.
TEST(WireSchemaTest, ReportsEachLineThatBreaksTheProtocol) {
  // Also the base for several cases, which add a stray byte before or after it.
  const std::string valid =
      R"({"type":"app.message","data":{"type":"current-path","payload":"x"}})";
  // `problem` is a fragment looked for within the reported text, not the whole message.
  struct Case {
    std::string line;
    std::string problem;
  };
  // The first cases are sound JSON in the wrong written form: an unescaped slash, an escaped
  // letter that should be written directly, a space after a comma, and a trailing carriage return.
  // The later ones break the encoding, the envelope or a field. Fragments such as "is a required
  // property" are the wording of the Python jsonschema library, and "None" is how Python shows a
  // JSON null, so they depend on that library's messages.
  const Case cases[] = {
      {R"({"type":"app.message","data":{"type":"current-path","payload":"/tmp"}})", "compact form"},
      {R"({"type":"app.message","data":{"type":"current-path","payload":"\u00e9"}})",
       "compact form"},
      {R"({"type":"app.message", "data":{"type":"current-path","payload":"x"}})", "compact form"},
      {valid + "\r", "compact form"},
      {"\xff" + valid, "UTF-8"},
      {R"([{"type":"log.message"}])", "not a JSON object"},
      {R"({"type":"log.message","type":"log.message","data":{"message":"x","level":"info"}})",
       "duplicate key"},
      {R"({"type":"log.message","data":{"message":"x","level":"warning"}})", "warning"},
      {R"({"type":"log.message","data":{"message":"x"}})", "'level' is a required property"},
      {R"({"type":"log.message","data":{"message":null,"level":"info"}})", "None is not of type"},
      {R"({"type":"event","data":{}})", "unknown message type"},
      {R"({"type":"app.message","data":{"type":"devices","payload":[]}})", "unknown kind"},
      {R"({"type":"app.message","data":{"type":"current-path","payload":"x","id":1}})",
       "'id' was unexpected"},
      {R"({"type":"app.message","data":{"type":"available-devices"}})",
       "'payload' is a required property"},
      {R"({"type":"app.message","data":{"type":"forbidden-program","payload":[)"
       R"({"name":"x","isActive":true,"isAuthorized":false,"id":77}]}})",
       "77 is not of type 'string'"},
      {R"({"type":"app.message","data":{"type":"forbidden-program","payload":[)"
       R"({"name":"x","isActive":true,"isAuthorized":"false","id":"77"}]}})",
       "'false' is not of type 'boolean'"},
      {R"({"type":"app.message","data":{"type":"device-status","payload":{"unmanagedId":"",)"
       R"("name":"","shortName":"","id":"07","isActive":false,"isAuthorized":false,)"
       R"("vendorId":"","productId":"","deviceWebName":""}}})",
       "does not match"},
      {R"({"type":"app.message","data":{"type":"device-status","payload":{"unmanagedId":"",)"
       R"("name":"","id":"7","isActive":false,"isAuthorized":false,)"
       R"("vendorId":"","productId":"","deviceWebName":""}}})",
       "'shortName' is a required property"},
  };
  // Each broken line between two valid ones, so that the reported indices are checked too.
  std::vector<std::string> lines = {valid};
  // Case i lands at index 2 * i + 1: the first broken line is at 1, the second at 3, with a valid
  // line at each even index. An index that was off by one would therefore point at a valid line.
  for (const auto& testCase : cases) {
    lines.push_back(testCase.line);
    lines.push_back(valid);
  }
  const WireCheckResult result = checkWireLines(lines);
  ASSERT_TRUE(result.ran) << result.error;
  const auto problems = problemsOf(result);
  // Must stop the test on a mismatch, because the loop below reads problems[i] for every case. A
  // report against one of the valid lines would show up here too.
  ASSERT_EQ(problems.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(problems[i].first, 2 * i + 1) << cases[i].line;
    EXPECT_THAT(problems[i].second, HasSubstr(cases[i].problem)) << cases[i].line;
  }
}

// Host commands are held to looser rules than the agent's own lines: free spacing and unknown
// members are accepted, as the second case shows, while the envelope, the command names and the
// payload type are still enforced.
TEST(WireSchemaTest, HostCommandsFollowTheCommandSchemas) {
  struct Case {
    std::string line;
    bool valid;
  };
  // The kill-program payload must be a whole number in the signed 32-bit range. Both ends,
  // -2147483648 and 2147483647, pass and 2147483648 does not. JSON Schema judges the value rather
  // than the spelling, so 4242.0 counts as an integer and 1.5 does not. Command names are
  // case-sensitive, which is why "Connected" is refused.
  const Case cases[] = {
      {R"({"type":"app.message","data":{"type":"connected"}})", true},
      {R"( { "type" : "app.message", "id": 7, "data": {"type": "connected", "x": []} } )", true},
      {R"({"type":"app.message","data":{"type":"request-available-devices"}})", true},
      {R"({"type":"app.message","data":{"type":"current-path"}})", true},
      {R"({"type":"app.message","data":{"type":"current-version"}})", true},
      {R"({"type":"app.message","data":{"type":"kill-program","payload":4242}})", true},
      {R"({"type":"app.message","data":{"type":"kill-program","payload":4242.0}})", true},
      {R"({"type":"app.message","data":{"type":"kill-program","payload":-2147483648}})", true},
      {R"({"type":"app.message","data":{"type":"kill-program","payload":2147483647}})", true},
      {R"({"type":"app.message","data":{"type":"kill-program","payload":2147483648}})", false},
      {R"({"type":"app.message","data":{"type":"kill-program","payload":1.5}})", false},
      {R"({"type":"app.message","data":{"type":"kill-program","payload":"4242"}})", false},
      {R"({"type":"app.message","data":{"type":"kill-program"}})", false},
      {R"({"type":"app.message","data":{"type":"Connected"}})", false},
      {R"({"type":"log.message","data":{"type":"connected"}})", false},
      {R"({"data":{"type":"connected"}})", false},
      {R"({"type":"app.message","data":{}})", false},
      {R"([{"type":"app.message","data":{"type":"connected"}}])", false},
  };
  std::vector<std::string> lines;
  std::set<std::size_t> invalid;
  for (const auto& [line, valid] : cases) {
    if (!valid) {
      // Recorded before the line is added, when the size equals the index the line is about to
      // get.
      invalid.insert(lines.size());
    }
    lines.push_back(line);
  }
  const WireCheckResult result = checkWireLines(lines, {.direction = WireDirection::toAgent});
  ASSERT_TRUE(result.ran) << result.error;
  // A set, since a line with several problems should count once.
  std::set<std::size_t> reported;
  for (const auto& problem : result.problems) {
    reported.insert(problem.index);
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Compares both ways, so a valid line that is reported fails the test just as a broken line
    // that is missed does.
    EXPECT_EQ(reported.contains(i), invalid.contains(i)) << lines[i];
  }
}

// Every example line in the protocol document follows the schemas: the agent's lines in code
// blocks and after "< ", the host's after "> " and in the command table.
TEST(WireSchemaTest, ExamplesInTheProtocolDocumentMatchTheSchemas) {
  // The path is set by the build; a document that cannot be opened stops the test instead of
  // yielding no examples.
  std::ifstream document(PROCTOR_PROTOCOL_DOCUMENT);
  ASSERT_TRUE(document) << PROCTOR_PROTOCOL_DOCUMENT;
  // Group 1 is the JSON between a pair of backticks; the backticks themselves are left out.
  const std::regex commandInTable(
      R"re(`(\{"type":"app\.message","data":\{"type":"[a-z-]+"[^`]*)`)re");
  std::vector<std::string> fromAgent;
  std::vector<std::string> toAgent;
  for (std::string line; std::getline(document, line);) {
    if (line.starts_with(R"({"type":)")) {
      fromAgent.push_back(line);
    } else if (line.starts_with("< {")) {
      // Drops the two-character direction mark, so only the JSON is checked.
      fromAgent.push_back(line.substr(2));
    } else if (line.starts_with("> {")) {
      toAgent.push_back(line.substr(2));
    } else if (std::smatch match;
               line.starts_with("| \"") && std::regex_search(line, match, commandInTable)) {
      toAgent.push_back(match[1]);
    }
  }
  // Guards against passing on nothing: if the document's layout changed and no line was
  // recognised, checkWireLines would accept the empty lists. Lower these counts only when examples
  // are really removed.
  EXPECT_GE(fromAgent.size(), 20u);
  EXPECT_GE(toAgent.size(), 8u);
  // Each list is checked in its own direction, because the two sides follow different schemas.
  for (const auto& [lines, direction] : {std::pair{fromAgent, WireDirection::fromAgent},
                                         std::pair{toAgent, WireDirection::toAgent}}) {
    const WireCheckResult result = checkWireLines(lines, {.direction = direction});
    ASSERT_TRUE(result.ran) << result.error;
    for (const auto& [index, problem] : result.problems) {
      ADD_FAILURE() << lines[index] << "\n  " << problem;
    }
  }
}

TEST(WireSchemaTest, TheAgentProcessHookFailsTheTestForEachInvalidLine) {
  // The macro demands exactly one failure containing the given text, so the valid first line must
  // add none. The "1" in the text is the zero-based index of the second line.
  EXPECT_NONFATAL_FAILURE(
      expectAgentLinesMatchSchemas(
          {R"({"type":"log.message","data":{"message":"fine","level":"info"}})",
           R"({"type":"log.message","data":{"message":"bad","level":"verbose"}})"}),
      "agent output line 1 does not follow docs/protocol.md");
  // These two calls are outside the macro, so a failure added for an empty list or a valid line
  // would fail this test itself.
  expectAgentLinesMatchSchemas({});
  expectAgentLinesMatchSchemas({R"({"type":"log.message","data":{"message":"","level":"debug"}})"});
}

}  // namespace
}  // namespace proctor::testing
