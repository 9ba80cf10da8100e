/*
 * Turns the byte stream of one file descriptor into commands and rejections, on a single thread
 * that waits on the input and a stop signal together. Bytes gather in a buffer until a line feed
 * completes a line, which is then parsed in place. A strict tree parser tries each line first; a
 * slower walk over the text takes over when a number alone makes that parser fail, or when a
 * payload's exact spelling matters. Both routes must read the same command from the same object.
 * Published texts may point into parser memory, so a line is finished with before the next one is
 * parsed.
 */
#include "host/stdio_client.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <sys/eventfd.h>

#include "base/json_writer.h"
#include "base/output.h"
#include "host/host_command.h"

namespace proctor {

namespace {

using simdjson::ondemand::json_type;

constexpr std::string_view kEchoPrefix = "Input received from stdin: ";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kInitialParserCapacity = std::size_t{64} * 1024;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? followed by JSON whitespace only.
bool isJsonNumber(std::string_view text) {
  // `i` moves through the grammar one part at a time, and the lambda fails when no digit is there
  // to consume. "01" is refused because a leading zero is taken alone, which leaves the "1" for
  // the final whitespace test; "1e400" passes, since its size plays no part here.
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && isDigit(text[i])) {
      ++i;
    }
    return i > start;
  };
  if (i < text.size() && text[i] == '-') {
    ++i;
  }
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) {
      return false;
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      ++i;
    }
    if (!digits()) {
      return false;
    }
  }
  // The raw token of a number can run on to the start of the next token, so whitespace after the
  // digits has to be accepted.
  return text.find_first_not_of(" \t\r\n", i) == std::string_view::npos;
}

simdjson::error_code checkValue(simdjson::simdjson_result<simdjson::ondemand::value> result,
                                std::size_t depth);

// `depth` is the level of the object itself; its members are checked one level deeper. The key is
// unescaped even though it is not used, so that a bad escape in a key is an error too.
simdjson::error_code checkObject(simdjson::simdjson_result<simdjson::ondemand::object> result,
                                 std::size_t depth) {
  simdjson::ondemand::object object;
  // get() takes only an rvalue, however cheap the result is to copy.
  if (auto error = std::move(result).get(object)) {  // NOLINT(performance-move-const-arg)
    return error;
  }
  for (auto field : object) {
    std::string_view key;
    if (auto error = field.unescaped_key().get(key)) {
      return error;
    }
    if (auto error = checkValue(field.value(), depth + 1)) {
      return error;
    }
  }
  return simdjson::SUCCESS;
}

simdjson::error_code checkArray(simdjson::simdjson_result<simdjson::ondemand::array> result,
                                std::size_t depth) {
  simdjson::ondemand::array array;
  // get() takes only an rvalue, however cheap the result is to copy.
  if (auto error = std::move(result).get(array)) {  // NOLINT(performance-move-const-arg)
    return error;
  }
  for (auto element : array) {
    if (auto error = checkValue(element, depth + 1)) {
      return error;
    }
  }
  return simdjson::SUCCESS;
}

// Walks the whole value, so that every part of it is checked, not only what someone reads.
simdjson::error_code checkValue(simdjson::simdjson_result<simdjson::ondemand::value> result,
                                std::size_t depth) {
  simdjson::ondemand::value value;
  json_type type{};
  if (auto error = result.get(value)) {
    return error;
  }
  if (auto error = value.type().get(type)) {
    return error;
  }
  // The top-level container has depth 1, so 512 nested containers pass and the 513th gives
  // DEPTH_ERROR. Scalars have no limit of their own. Testing here, before descending, also bounds
  // the recursion between the three check functions.
  const bool tooDeep = depth > StdioClient::kMaxNestingDepth;
  switch (type) {
    case json_type::object:
      return tooDeep ? simdjson::DEPTH_ERROR : checkObject(value.get_object(), depth);
    case json_type::array:
      return tooDeep ? simdjson::DEPTH_ERROR : checkArray(value.get_array(), depth);
    case json_type::number:
      // The token is compared as text and not converted, which is what lets an oversized number
      // through.
      return isJsonNumber(value.raw_json_token()) ? simdjson::SUCCESS : simdjson::NUMBER_ERROR;
    case json_type::string:
      return value.get_string().error();
    case json_type::boolean:
      return value.get_bool().error();
    case json_type::null: {
      bool isNull = false;
      if (auto error = value.is_null().get(isNull)) {
        return error;
      }
      return isNull ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::INCORRECT_TYPE;
}

// Checks `line` as one JSON text whose top level is an object or an array, as the strict parser
// does, but with numbers checked against the grammar only. For the lines that parser refuses
// for a number alone: this walk is slower.
simdjson::error_code checkLeavingNumbersUnread(simdjson::ondemand::parser& parser,
                                               simdjson::padded_string_view line,
                                               bool& isObject) {
  simdjson::ondemand::document document;
  json_type type{};
  if (auto error = parser.iterate(line).get(document)) {
    return error;
  }
  if (auto error = document.type().get(type)) {
    return error;
  }
  simdjson::error_code error = simdjson::SUCCESS;
  if (type == json_type::object) {
    error = checkObject(document.get_object(), 1);
  } else if (type == json_type::array) {
    error = checkArray(document.get_array(), 1);
  } else {
    // This runs only after a number error, so a lone scalar here is the number that caused it,
    // such as 1e400 by itself. The error is kept and the line stays malformed.
    return simdjson::NUMBER_ERROR;
  }
  // Past the end of the last token means nothing follows the value.
  if (!error && document.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    error = simdjson::TRAILING_CONTENT;
  }
  // Meaningful only when the returned error is SUCCESS.
  isObject = type == json_type::object;
  return error;
}

// What one checked object commands, read from the parsed tree.
struct DomReading {
  // Empty when the object is no command. When `payloadNeedsText` is set, handleLine sets this
  // value aside and reads the line again from its text.
  std::optional<HostCommand> command;
  // The payload is a number written with a fraction or an exponent, whose double value cannot
  // tell 4242.0 from 4242.0000000000001: only its text can.
  bool payloadNeedsText = false;
};

// The scan goes on to the end on purpose, so that a repeated key yields its last value:
// {"type":"a","type":"b"} gives "b". The text reader overwrites on each occurrence and so agrees.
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

// Without the range test the cast would wrap, and 4294967297 would become process id 1. A value
// outside 32 bits gives no id.
std::optional<std::int32_t> processIdFromInteger(std::int64_t value) {
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// Expects {"type":"app.message","data":{"type":name,...}}. A wrong envelope, a `data` that is no
// object or a name that is no string gives no command. A faulty request id or payload does not:
// the command is still returned, with the problem recorded in it for the subscriber to judge.
DomReading readCommand(simdjson::dom::object object) {
  const auto type = lastMember(object, "type");
  const auto data = lastMember(object, "data");
  std::string_view envelope;
  simdjson::dom::object fields;
  if (!type || type->get(envelope) != simdjson::SUCCESS || envelope != "app.message" || !data ||
      data->get(fields) != simdjson::SUCCESS) {
    return {};
  }
  const auto name = lastMember(fields, "type");
  HostCommand command;
  if (!name || name->get(command.name) != simdjson::SUCCESS) {
    return {};
  }
  if (const auto requestId = lastMember(fields, "requestId")) {
    std::string_view text;
    if (requestId->get(text) == simdjson::SUCCESS) {
      command.requestId = text;
    } else {
      command.requestIdNotString = true;
    }
  }
  const auto payload = lastMember(fields, "payload");
  if (payload) {
    // The form is recorded apart from the process id, so a number that gives no id can still be
    // told from a payload that is not a number, and both from an absent payload.
    command.payload = payload->is_number() ? PayloadForm::number : PayloadForm::other;
  }
  if (payload && payload->is_int64()) {
    command.processId = processIdFromInteger(payload->get_int64().value_unsafe());
  } else if (payload && payload->is_double()) {
    return {command, true};
  }
  return {command, false};
}

std::optional<std::string_view> stringOf(simdjson::ondemand::value value) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  return text;
}

std::optional<std::string_view> numberTextOf(simdjson::ondemand::value value) {
  json_type type{};
  if (value.type().get(type) != simdjson::SUCCESS || type != json_type::number) {
    return std::nullopt;
  }
  std::string_view text = value.raw_json_token();
  // Cuts the whitespace that the raw token may carry: for "4242 \r" the last other character is at
  // index 3, so 4 characters stay. If nothing but whitespace were found, npos + 1 wraps to 0 and
  // the text becomes empty.
  text.remove_suffix(text.size() - std::min(text.size(), text.find_last_not_of(" \t\r\n") + 1));
  return text;
}

// Calls `visit(key, value)` on each member of `object` in order; false when a member cannot be
// read. A value is read in `visit`, before the walk moves past it.
template <typename Visit>
bool forEachMember(simdjson::ondemand::object& object, Visit visit) {
  for (auto field : object) {
    std::string_view key;
    simdjson::ondemand::value member;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS ||
        field.value().get(member) != simdjson::SUCCESS) {
      return false;
    }
    // On-demand values are read from the input as the walk advances, so `visit` must not keep
    // `member` for later. Texts already extracted by it can be kept.
    visit(key, member);
  }
  return true;
}

// `data`'s command, each member from the last occurrence of its key.
std::optional<HostCommand> readData(simdjson::ondemand::value value) {
  simdjson::ondemand::object data;
  if (value.get_object().get(data) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  bool hasName = false;
  std::optional<std::string_view> name;
  std::optional<std::string_view> payloadNumber;
  HostCommand command;
  const bool read =
      forEachMember(data, [&](std::string_view key, simdjson::ondemand::value member) {
        if (key == "type") {
          hasName = true;
          // A later `type` that is not a string clears an earlier good one, and the object is then
          // no command, as in the tree reading.
          name = stringOf(member);
        } else if (key == "payload") {
          payloadNumber = numberTextOf(member);
          command.payload = payloadNumber ? PayloadForm::number : PayloadForm::other;
        } else if (key == "requestId") {
          command.requestId = stringOf(member);
          // Both fields are set again on each occurrence, so the last `requestId` alone decides
          // whether the command has an id or the not-a-string mark.
          command.requestIdNotString = !command.requestId;
        }
      });
  if (!read || !hasName || !name) {
    return std::nullopt;
  }
  command.name = *name;
  // Converted only after the walk, when the last `payload` is known. The digits go on as text, so
  // 4242.0000000000001 is not rounded to 4242 on the way.
  command.processId = payloadNumber ? processIdFromNumber(*payloadNumber) : std::nullopt;
  return command;
}

// The same reading over the text, for the lines the tree cannot answer: those with a number
// beyond a double or a 64-bit integer, and those whose payload only its text decides. `line`
// has passed the checks, so reading it fails only on a type mismatch, which is no command.
std::optional<HostCommand> readCommand(simdjson::ondemand::parser& parser,
                                       simdjson::padded_string_view line) {
  // Starting a new iteration discards what the parser held from the checking walk. The texts in
  // the returned command may live in this parser and last until it is used again.
  simdjson::ondemand::document document;
  simdjson::ondemand::object object;
  if (parser.iterate(line).get(document) != simdjson::SUCCESS ||
      document.get_object().get(object) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  std::optional<std::string_view> type;
  std::optional<HostCommand> command;
  bool hasData = false;
  const bool read =
      forEachMember(object, [&](std::string_view key, simdjson::ondemand::value member) {
        if (key == "type") {
          type = stringOf(member);
        } else if (key == "data") {
          hasData = true;
          // A later `data` replaces the result of an earlier one, even when the later one holds no
          // command.
          command = readData(member);
        }
      });
  if (!read || type != "app.message" || !hasData) {
    return std::nullopt;
  }
  return command;
}

// Reserves room for lines of 64 KiB; a longer line makes the parser grow by itself, with the
// nesting limit kept.
void allocateParser(simdjson::dom::parser& parser) {
  // Nesting past the limit then fails to parse, like any malformed line.
  if (parser.allocate(kInitialParserCapacity, StdioClient::kMaxNestingDepth) != simdjson::SUCCESS) {
    throw std::bad_alloc();
  }
}

// The extra level lets the walk reach a container at depth 513 and report it itself.
void allocateParser(simdjson::ondemand::parser& parser) {
  // The walk stops at the limit itself, before the parser would go one level deeper.
  if (parser.allocate(kInitialParserCapacity, StdioClient::kMaxNestingDepth + 1) !=
      simdjson::SUCCESS) {
    throw std::bad_alloc();
  }
}

}  // namespace

// The stop descriptor is an event counter that stays unreadable until the destructor writes to it.
// Allocating the parsers here makes a shortage of memory show up in the constructor and not at the
// first line.
StdioClient::StdioClient(int inputFd)
    : m_inputFd(inputFd), m_stopFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  allocateParser(m_parser);
  allocateParser(m_numberTolerantParser);
}

// The thread uses the members, so it is joined before they go away. It is not joinable if it was
// never started or has already been waited for. A subscriber must not destroy the client from the
// reading thread, since a thread cannot join itself.
StdioClient::~StdioClient() {
  if (m_thread.joinable()) {
    const std::uint64_t one = 1;
    // The written 1 makes the descriptor readable, which wakes the poll in readLoop. A write
    // interrupted by a signal is repeated, or the join would wait for a wake-up that was not sent.
    while (::write(m_stopFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    m_thread.join();
  }
  ::close(m_stopFd);
}

void StdioClient::startReading() {
  m_thread = std::thread([this] { readLoop(); });
}

void StdioClient::handleLineForTesting(std::string_view line) {
  std::string padded(line);
  // The reserve supplies the bytes past the end that the parser may read; the length stays that of
  // the line.
  padded.reserve(line.size() + simdjson::SIMDJSON_PADDING);
  handleLine(simdjson::padded_string_view(padded.data(), padded.size(), padded.capacity()));
}

void StdioClient::waitUntilFinishedForTesting() {
  if (m_thread.joinable()) {
    m_thread.join();
  }
}

void StdioClient::readLoop() {
  std::array<char, kChunkSize> chunk;
  for (;;) {
    // The poll has no timeout, so an idle host costs nothing and the stop descriptor is what ends
    // the wait.
    std::array<pollfd, 2> fds{{{m_inputFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    // Looked at before the input, so a stop wins over data that is still waiting. Returning here
    // skips the end-of-input notice and log line, which belong to input that ended by itself.
    if (fds[1].revents != 0) {
      return;
    }
    // Reached for a hang-up or an error condition as well as for data; read then reports it as 0
    // or a failure, and the loop ends below.
    const ssize_t count = ::read(m_inputFd, chunk.data(), chunk.size());
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 1) {
      break;
    }
    handleChunk(std::string_view(chunk.data(), static_cast<std::size_t>(count)));
  }
  // Only the real standard input is noted as ended; a client reading another descriptor leaves
  // that state alone.
  if (m_inputFd == STDIN_FILENO) {
    noteStandardInputEnded();
  }
  sendLog("Input source cancelled", LogLevel::info);
}

void StdioClient::handleChunk(std::string_view chunk) {
  // Still inside an overlong line: everything up to its line feed is dropped, and what follows in
  // the same chunk is handled as usual.
  if (m_discardingLongLine) {
    const auto lineFeed = chunk.find('\n');
    if (lineFeed == std::string_view::npos) {
      return;
    }
    m_discardingLongLine = false;
    chunk.remove_prefix(lineFeed + 1);
  }
  // The parser reads a little past each line's end.
  m_messageBuffer.reserve(m_messageBuffer.size() + chunk.size() + simdjson::SIMDJSON_PADDING);
  // The space was reserved beforehand, so appending does not move the buffer or use up the padding
  // behind its last line.
  m_messageBuffer.append(chunk);

  std::size_t lineStart = 0;
  std::size_t longestLine = 0;
  for (;;) {
    // The search resumes where the last chunk ended. Starting over each time would scan a line of
    // many megabytes again for every 1024 bytes that arrive.
    const auto lineFeed = m_messageBuffer.find('\n', std::max(lineStart, m_scannedBytes));
    if (lineFeed == std::string::npos) {
      break;
    }
    // Tested when the first line is complete, not when the first bytes arrive, so a mark split
    // between two reads is still seen whole.
    if (m_atInputStart) {
      m_atInputStart = false;
      if (std::string_view(m_messageBuffer).substr(lineStart).starts_with(kByteOrderMark)) {
        lineStart += kByteOrderMark.size();
      }
    }
    const std::size_t length = lineFeed - lineStart;
    longestLine = std::max(longestLine, length);
    // The third argument is the room from the line's start to the end of the allocation, which
    // tells the parser how much padding it has. The buffer must not change during the call.
    handleLine(simdjson::padded_string_view(m_messageBuffer.data() + lineStart, length,
                                            m_messageBuffer.capacity() - lineStart));
    lineStart = lineFeed + 1;
  }
  // Handled lines are removed together after the loop, so the remainder is moved once per chunk
  // and not once per line.
  m_messageBuffer.erase(0, lineStart);
  // What remains has no line feed, so all of it counts as searched.
  m_scannedBytes = m_messageBuffer.size();
  if (longestLine > kLargeLineBytes) {
    releaseLargeBuffers();
  }

  // Measures only the unfinished remainder. A line whose line feed arrives in the same chunk that
  // takes it past 16777216 bytes has already been handled above.
  if (m_messageBuffer.size() > kMaxLineBytes) {
    sendLog("Input line longer than " + std::to_string(kMaxLineBytes) +
                " bytes discarded up to its end",
            LogLevel::warn);
    m_messageBuffer.clear();
    m_scannedBytes = 0;
    m_discardingLongLine = true;
    // The start of the input has now gone by, so a byte-order mark on a later line is not skipped.
    m_atInputStart = false;
    releaseLargeBuffers();
    // Sent once per overlong line; the rest of it is dropped without a further report.
    m_lineRejected.send(InputRejection::malformedLine);
  }
}

// Call only between lines, as it destroys the parsers that a command's texts may point into. An
// unfinished line in the message buffer survives, since shrinking keeps the contents.
void StdioClient::releaseLargeBuffers() {
  if (m_messageBuffer.capacity() > kLargeLineBytes) {
    m_messageBuffer.shrink_to_fit();
  }
  m_echo.clear();
  m_echo.shrink_to_fit();
  m_parser = simdjson::dom::parser();
  // A fresh parser has the library's own nesting limit; allocating it again restores the 512
  // levels.
  allocateParser(m_parser);
  m_numberTolerantParser = simdjson::ondemand::parser();
  allocateParser(m_numberTolerantParser);
}

void StdioClient::handleLine(simdjson::padded_string_view line) {
  simdjson::dom::element element;
  // The `false` tells the parser not to copy the line to gain padding, which is why the caller has
  // to provide it.
  auto error = m_parser.parse(line.data(), line.size(), false).get(element);
  const bool parsedAsTree = !error;
  bool isObject = !error && element.is_object();
  const bool isScalar = !error && !isObject && !element.is_array();
  // A number beyond a double or a 64-bit integer, which only matters to whoever reads it.
  if (error == simdjson::NUMBER_ERROR) {
    // Only a number error gets this second check; other errors are final. {"a":1e400} comes back
    // with no error and `isObject` set, and is then read from its text because no tree exists.
    error = checkLeavingNumbersUnread(m_numberTolerantParser, line, isObject);
  }
  if (error || isScalar) {
    const std::string_view description =
        isScalar ? std::string_view("The top-level value is not an object or an array.")
                 : std::string_view(simdjson::error_message(error));
    sendLog(std::string("Error deserializing JSON from stdin: ").append(description),
            LogLevel::warn);
    // The line is quoted only when it is valid UTF-8; otherwise the log has the error description
    // alone.
    if (isValidUtf8(line)) {
      sendLogQuoting("Invalid message: ", line, LogLevel::warn);
    }
    m_lineRejected.send(InputRejection::malformedLine);
    return;
  }
  // An array is well-formed JSON, so it is reported as no command and not as malformed, and it is
  // not echoed.
  if (!isObject) {
    m_lineRejected.send(InputRejection::notACommand);
    return;
  }
  std::optional<HostCommand> command;
  if (parsedAsTree) {
    DomReading reading = readCommand(element.get_object().value_unsafe());
    // Reading from the text is slower, so it is kept for payloads such as 4242.0 whose double
    // value does not settle the id.
    command =
        reading.payloadNeedsText ? readCommand(m_numberTolerantParser, line) : reading.command;
  } else {
    command = readCommand(m_numberTolerantParser, line);
  }

  // Some of simdjson's minifiers may write up to SIMDJSON_PADDING bytes past the input's length.
  m_echo.resize(line.size() + simdjson::SIMDJSON_PADDING);
  std::size_t minifiedLength = 0;
  if (simdjson::minify(line.data(), line.size(), m_echo.data(), minifiedLength) !=
      simdjson::SUCCESS) {
    // If minifying fails, the echo is logged with its prefix and nothing after it; the command is
    // still published.
    minifiedLength = 0;
  }
  sendLogQuoting(kEchoPrefix, std::string_view(m_echo).substr(0, minifiedLength), LogLevel::debug);

  // Published last, so the echo comes before whatever the subscriber logs.
  if (command) {
    m_commandReceived.send(*command);
  } else {
    m_lineRejected.send(InputRejection::notACommand);
  }
}

}  // namespace proctor
