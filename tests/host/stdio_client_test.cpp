/*
 * Checks how lines of JSON arriving on a descriptor become logs and published commands. The
 * reading tests send pieces of text through runReader, which runs a StdioClient on a real pipe and
 * sorts the captured logs into echoes of accepted objects and everything else. A rejected line
 * must give its warnings and leave the next line readable. The command tests skip the pipe and
 * hand one line straight to the client, comparing what its commandReceived() subscribers get.
 */
#include "host/stdio_client.h"

#include <unistd.h>

#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/host_command.h"
#include "support/captured_output.h"

namespace proctor {
namespace {

using testing::LogLine;

constexpr auto kCancelled = "Input source cancelled";
// Ends with its ": " because warnTexts cuts each warning just after that mark.
constexpr auto kMalformed = "Error deserializing JSON from stdin: ";

// Drives a StdioClient over a real pipe: writes the given pieces, closes the pipe and waits for
// the reader to finish.
struct ReaderRun {
  // Each command published, as its name and the process id its payload names, if any.
  std::vector<std::string> published;
  // Each object accepted, as its echo shows it.
  std::vector<std::string> echoed;
  // Everything logged during the run, in order, echoes included.
  std::vector<LogLine> logs;
};

// The text after this prefix is the accepted object, which the tests compare with the line as it
// was sent.
constexpr std::string_view kEchoPrefix = "Input received from stdin: ";

// A command without a process id gives its bare name, so "kill-program" means that the command was
// published but its payload was not usable as an id.
std::string describe(const HostCommand& command) {
  std::string text(command.name);
  if (command.processId) {
    text.append(" ").append(std::to_string(*command.processId));
  }
  return text;
}

ReaderRun runReader(const std::vector<std::string>& pieces) {
  testing::CapturedOutput output;
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  ReaderRun run;
  // Guards run.published, since the callback may run on another thread than this one.
  std::mutex mutex;
  {
    // The inner scope ends the subscription first and the client next, both before the read end of
    // the pipe is closed and the logs are collected.
    StdioClient client(fds[0]);
    auto subscription = client.commandReceived().subscribe([&](const HostCommand& command) {
      std::lock_guard lock(mutex);
      run.published.push_back(describe(command));
    });
    // Reading starts before the first write: a piece larger than the pipe's buffer blocks the
    // writer until someone drains it.
    client.startReading();
    for (const auto& piece : pieces) {
      std::string_view rest = piece;
      while (!rest.empty()) {
        // A write may take only part of the piece, so the loop goes on with what is left.
        const ssize_t written = write(fds[1], rest.data(), rest.size());
        if (written <= 0) {
          ADD_FAILURE() << "write to the reader's pipe failed";
          break;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
      }
      // Gives the reader time to take this piece before the next arrives, so that a line split
      // over two pieces is likely to be split over two reads as well.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Closing the write end is what gives the reader its end of file. It must come before the
    // wait, which would otherwise have nothing to end it.
    close(fds[1]);
    client.waitUntilFinishedForTesting();
  }
  close(fds[0]);
  run.logs = output.logs();
  for (const auto& log : run.logs) {
    if (log.level == "debug" && log.message.starts_with(kEchoPrefix)) {
      run.echoed.push_back(log.message.substr(kEchoPrefix.size()));
    }
  }
  return run;
}

std::vector<std::string> warnTexts(const ReaderRun& run) {
  std::vector<std::string> texts;
  for (const auto& log : run.logs) {
    if (log.level == "warn") {
      // Drops the variable part: "Invalid message: 42" becomes "Invalid message: ". For a warning
      // without ": " the sum wraps round to 1, which leaves just its first character, so it cannot
      // match an expected text.
      texts.push_back(log.message.substr(0, log.message.find(": ") + 2));
    }
  }
  return texts;
}

// Covers an object split across pieces, several objects in one piece, a long line, a CRLF ending
// and numbers too large to convert. Echoes keep the original digits but not the carriage return.
TEST(StdioClientTest, AcceptsObjectsInOrderWhateverTheReadBoundaries) {
  const std::string longName(5000, 'x');
  const auto run = runReader({
      R"({"type":"app.mes)",
      R"(sage","data":{"type":"connected"}})"
      "\n",
      "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n",
      "{\"name\":\"" + longName + "\"}\n",
      "{\"crlf\":true}\r\n",
      // Numbers beyond a double and a 64-bit integer, left to whoever reads them.
      "{\"big\":18446744073709551616,\"huge\":-1e400}\n",
  });

  EXPECT_EQ(run.echoed, (std::vector<std::string>{
                            R"({"type":"app.message","data":{"type":"connected"}})", R"({"n":1})",
                            R"({"n":2})", R"({"n":3})", "{\"name\":\"" + longName + "\"}",
                            R"({"crlf":true})", R"({"big":18446744073709551616,"huge":-1e400})"}));
  // The other objects are accepted and echoed too, but lack the app.message envelope and so
  // publish nothing.
  EXPECT_EQ(run.published, std::vector<std::string>{"connected"});
  // Seven echoes and the closing line make eight logs, which leaves no room for a warning.
  ASSERT_EQ(run.logs.size(), run.echoed.size() + 1);
  EXPECT_EQ(run.logs[0], (LogLine{"Input received from stdin: " + run.echoed[0], "debug"}));
  EXPECT_EQ(run.logs.back(), (LogLine{kCancelled, "info"}));
}

struct RejectCase {
  const char* label;
  std::string line;
  std::vector<std::string> expectedWarnings;  // each up to and including its ": "
  friend void PrintTo(const RejectCase& rejectCase, std::ostream* out) { *out << rejectCase.label; }
};

class StdioClientRejectTest : public ::testing::TestWithParam<RejectCase> {};

// The object after the bad line is the real probe: it must be echoed, and alone, whatever the bad
// line left behind.
TEST_P(StdioClientRejectTest, LogsTheRejectionAndGoesOnWithTheNextLine) {
  const auto run = runReader({GetParam().line + "\n{\"next\":true}\n"});
  EXPECT_EQ(warnTexts(run), GetParam().expectedWarnings);
  EXPECT_EQ(run.echoed, (std::vector<std::string>{R"({"next":true})"}));
  EXPECT_EQ(run.logs.back(), (LogLine{kCancelled, "info"}));
}

// Most faults give two warnings, invalid UTF-8 gives one, and an array gives none because it is
// valid JSON but no object. 1e400 exceeds the largest double, about 1.8e308, and
// 18446744073709551616 is 2^64, one past the largest unsigned 64-bit integer. The deep cases have
// balanced brackets, so depth is their only fault. Labels become test names and must be unique,
// with letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Lines,
    StdioClientRejectTest,
    ::testing::Values(
        RejectCase{"empty_line", "", {kMalformed, "Invalid message: "}},
        RejectCase{"bare_number", "42", {kMalformed, "Invalid message: "}},
        RejectCase{"truncated_object", R"({"type":)", {kMalformed, "Invalid message: "}},
        RejectCase{"invalid_utf8_gets_one_warning", "{\"name\":\"\xFF\"}", {kMalformed}},
        RejectCase{"leading_zero", R"({"n":01})", {kMalformed, "Invalid message: "}},
        RejectCase{"minus_alone", R"({"n":-})", {kMalformed, "Invalid message: "}},
        RejectCase{"fraction_without_digits", R"({"n":1.})", {kMalformed, "Invalid message: "}},
        RejectCase{"exponent_without_digits", R"([1e+])", {kMalformed, "Invalid message: "}},
        RejectCase{"misspelt_literal", R"({"n":nul})", {kMalformed, "Invalid message: "}},
        RejectCase{"bad_escape", R"({"n":"\q"})", {kMalformed, "Invalid message: "}},
        RejectCase{"missing_comma", R"({"a":1 "b":2})", {kMalformed, "Invalid message: "}},
        RejectCase{"trailing_content", R"({"a":1} x)", {kMalformed, "Invalid message: "}},
        RejectCase{"two_objects", R"({}{})", {kMalformed, "Invalid message: "}},
        // A number beyond range sends the line through a second, number-tolerant check, which
        // must find every other fault as well.
        RejectCase{"big_number_then_misspelt_literal",
                   R"({"n":1e400,"m":nul})",
                   {kMalformed, "Invalid message: "}},
        RejectCase{"big_number_then_bad_escape",
                   R"({"n":1e400,"s":"\q"})",
                   {kMalformed, "Invalid message: "}},
        RejectCase{"big_number_then_missing_comma",
                   R"([1e400 2])",
                   {kMalformed, "Invalid message: "}},
        RejectCase{"big_number_then_trailing_content",
                   R"({"n":1e400} x)",
                   {kMalformed, "Invalid message: "}},
        RejectCase{"big_number_then_unclosed_object",
                   R"({"n":1e400,"o":{"a":1})",
                   {kMalformed, "Invalid message: "}},
        RejectCase{"big_number_then_nesting_too_deep",
                   "{\"n\":1e400,\"a\":" + std::string(600, '[') + std::string(600, ']') + "}",
                   {kMalformed, "Invalid message: "}},
        RejectCase{"big_number_alone", "18446744073709551616", {kMalformed, "Invalid message: "}},
        RejectCase{"array_is_dropped_silently", "[1,2]", {}},
        RejectCase{"nesting_too_deep",
                   std::string(100000, '[') + std::string(100000, ']'),
                   {kMalformed, "Invalid message: "}},
        RejectCase{"nesting_too_deep_in_object",
                   "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}",
                   {kMalformed, "Invalid message: "}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(StdioClientTest, EmptyLineSecondWarningIsInvalidMessageWithNothingAfterIt) {
  const auto run = runReader({"\n"});
  ASSERT_EQ(run.logs.size(), 3u);
  // Compares the whole message, which warnTexts would have cut. Index 1 lies between the
  // malformed-JSON warning and the closing line.
  EXPECT_EQ(run.logs[1], (LogLine{"Invalid message: ", "warn"}));
}

// The second mark is content in front of an object, so that line is rejected with the usual two
// warnings.
TEST(StdioClientTest, AByteOrderMarkIsSkippedOnTheFirstLineOnly) {
  const auto run = runReader({"\xEF\xBB\xBF{\"n\":1}\n\xEF\xBB\xBF{\"n\":2}\n"});
  EXPECT_EQ(run.echoed, (std::vector<std::string>{R"({"n":1})"}));
  EXPECT_EQ(warnTexts(run), (std::vector<std::string>{kMalformed, "Invalid message: "}));
}

// The pipe closes without a final line feed, so the unfinished text is not echoed as an object and
// the run still ends with its usual closing line.
TEST(StdioClientTest, PartialLastLineIsNeverPublished) {
  const auto run = runReader({"{\"complete\":1}\n{\"partial\":"});
  EXPECT_EQ(run.echoed, (std::vector<std::string>{R"({"complete":1})"}));
  EXPECT_EQ(run.logs.back(), (LogLine{kCancelled, "info"}));
}

TEST(StdioClientTest, OverlongLineIsDiscardedUpToItsLineFeed) {
  // Has no line feed, so the start of the next piece still belongs to this line and must be
  // dropped with it.
  const std::string huge(StdioClient::kMaxLineBytes + 4096, 'x');
  const auto run = runReader({"{\"before\":1}\n", huge, "still the same line\n{\"after\":1}\n"});
  EXPECT_EQ(run.echoed, (std::vector<std::string>{R"({"before":1})", R"({"after":1})"}));
  int warnings = 0;
  for (const auto& log : run.logs) {
    warnings += log.level == "warn";
  }
  // One warning for the whole line: had the tail been taken for a line of its own, it would have
  // added warnings.
  EXPECT_EQ(warnings, 1);
}

struct CommandCase {
  std::string label;
  std::string line;
  // The command published, as `describe` writes it; none when the object commands nothing.
  std::optional<std::string> published;
  friend void PrintTo(const CommandCase& commandCase, std::ostream* out) {
    *out << commandCase.label;
  }
};

class StdioClientCommandTest : public ::testing::TestWithParam<CommandCase> {};

// The tree the strict parser builds answers most lines; a number beyond it and a payload whose
// double value cannot say whether it is written as an integer send the line through its text.
// Both readings must agree.
TEST_P(StdioClientCommandTest, PublishesTheCommandTheObjectHolds) {
  testing::CapturedOutput output;
  // No descriptor is needed, as reading is never started; the line goes in directly below.
  StdioClient client(-1);
  std::vector<std::string> published;
  auto subscription = client.commandReceived().subscribe(
      [&](const HostCommand& command) { published.push_back(describe(command)); });
  // The result is read right after this call without a lock, so the command must have been
  // published by the time it returns.
  client.handleLineForTesting(GetParam().line);
  // No expected command becomes an empty list, so an unwanted command fails, and so does one
  // published twice.
  const auto expected = GetParam().published ? std::vector<std::string>{*GetParam().published}
                                             : std::vector<std::string>{};
  EXPECT_EQ(published, expected);
}

std::vector<CommandCase> commandCases() {
  std::vector<CommandCase> cases;
  // Builds a complete line without the optional big number, for a payload that is itself out of
  // range.
  const auto kill = [](std::string payload) {
    return R"({"type":"app.message","data":{"type":"kill-program","payload":)" + payload + "}}";
  };
  // Each once as it is, and once beside a number beyond a double, which the tree cannot hold.
  for (const bool beyondDouble : {false, true}) {
    // The second pass starts each object with "big":1e400, so the same members take the other
    // reading and must give the same result.
    const std::string prefix = beyondDouble ? R"({"big":1e400,)" : "{";
    const auto object = [&](std::string members) { return prefix + members + "}"; };
    // Keeps the test names of the two passes apart, as GoogleTest requires.
    const std::string suffix = beyondDouble ? "_beside_a_big_number" : "";
    const auto label = [&](const char* name) { return name + suffix; };
    cases.push_back({label("command"),
                     object(R"("type":"app.message","data":{"type":"connected"})"), "connected"});
    cases.push_back({label("escaped_keys"),
                     object(R"("t\u0079pe":"app.message","data":{"typ\u0065":"current-path"})"),
                     "current-path"});
    cases.push_back({label("last_data_counts"),
                     object(R"("type":"app.message","data":{"type":"connected"},)"
                            R"("data":{"type":"current-version"})"),
                     "current-version"});
    // The last "data" replaces the earlier one even when it is unusable: there is no falling back
    // to "connected".
    cases.push_back({label("last_data_not_an_object"),
                     object(R"("type":"app.message","data":{"type":"connected"},"data":1)"),
                     std::nullopt});
    cases.push_back({label("last_type_counts"),
                     object(R"("type":"app.message","data":{"type":"connected"},"type":"x")"),
                     std::nullopt});
    cases.push_back({label("last_command_not_a_string"),
                     object(R"("type":"app.message","data":{"type":"connected","type":1})"),
                     std::nullopt});
    cases.push_back({label("no_envelope"), object(R"("data":{"type":"connected"})"), std::nullopt});
    cases.push_back({label("no_command"), object(R"("type":"app.message","data":{"payload":1})"),
                     std::nullopt});
    const auto killObject = [&](std::string payload) {
      return object(R"("type":"app.message","data":{"type":"kill-program","payload":)" + payload +
                    "}");
    };
    cases.push_back({label("integer_payload"), killObject("4242"), "kill-program 4242"});
    cases.push_back(
        {label("negative_payload"), killObject("-2147483648"), "kill-program -2147483648"});
    // An integer is judged by value, not spelling: 4242.0 and 42420e-1 both name process 4242.
    cases.push_back({label("integral_fraction"), killObject("4242.0"), "kill-program 4242"});
    cases.push_back({label("exponent"), killObject("42420e-1"), "kill-program 4242"});
    // Doubles near 23035 lie about 3.6e-12 apart, so this one rounds to exactly 23035. Only the
    // text shows the fraction, and the id must be refused.
    cases.push_back({label("fraction_a_double_rounds_away"), killObject("23035.0000000000001"),
                     "kill-program"});
    // One above the largest 32-bit signed value: the command is still published, but without an
    // id.
    cases.push_back({label("beyond_int32"), killObject("2147483648"), "kill-program"});
    cases.push_back({label("beyond_int64"), killObject("18446744073709551615"), "kill-program"});
    // The last payload is the string "1", which is not a number, and the earlier 1 must not stand
    // in for it.
    cases.push_back(
        {label("last_payload_counts"), killObject(R"(1,"payload":"1")"), "kill-program"});
  }
  // Stays outside the loop because 2^64 already sends the line through its text without a big
  // number beside it.
  cases.push_back({"payload_beyond_uint64", kill("18446744073709551616"), "kill-program"});
  cases.push_back(
      {"array", R"([{"type":"app.message","data":{"type":"connected"}}])", std::nullopt});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Objects,
                         StdioClientCommandTest,
                         ::testing::ValuesIn(commandCases()),
                         [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace proctor
