// The agent's only writer of standard output and its only logging facility.
//
// sendLog, and sendMessage (host/messages.h) which writes through the same lock, may be called
// from any thread. Each line is written whole and flushed before
// the call returns; lines of different threads never interleave. A failed write (the host
// closed its end) is not reported; once standard input has ended too, it ends the process
// (see noteStandardInputEnded).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace proctor {

class JsonWriter;

enum class LogLevel { debug, info, warn, error };

std::string_view logLevelName(LogLevel level);

struct MessageLogData {
  std::string message;
  LogLevel level = LogLevel::debug;
};

struct MessageLog {
  static constexpr std::string_view kType = "log.message";
  MessageLogData data;
};

void writeJson(JsonWriter& writer, const MessageLog& record);
// The log message of `message` and `level`, without building the record.
void writeLogJson(JsonWriter& writer, std::string_view message, LogLevel level);

// Where lines go; standard output unless a test installs another sink.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // `line` ends with its line feed.
  virtual void writeLine(std::string_view line) = 0;
};

// Secrets the agent holds (base/secret_redaction.h) never reach the line: each becomes "***".
void sendLog(std::string_view message, LogLevel level);

// How much of a text from outside the agent one log line quotes.
inline constexpr std::size_t kMaxQuotedBytes = std::size_t{64} * 1024;

// Logs `prefix`, then `outsideText` (a reply body, a host line) and `suffix`. The quote is
// redacted first and then cut to kMaxQuotedBytes and to `maxCharacters` characters, at a
// character boundary, followed by "\u2026 (N bytes)" with N its full length.
void sendLogQuoting(std::string_view prefix,
                    std::string_view outsideText,
                    LogLevel level,
                    std::string_view suffix = {},
                    std::size_t maxCharacters = SIZE_MAX);

// Standard input has ended. From now on a write that finds the reading end of standard output
// closed means the host is gone: no line can reach anyone any more, and the process ends at once
// with status 0. Either end closed alone keeps the agent running. Any thread.
void noteStandardInputEnded();

namespace detail {
// Writes one encoded line (line feed included) through the current sink.
void writeLine(std::string_view line);
// A per-thread buffer for encoding, reused across calls.
std::string& lineBuffer();
}  // namespace detail

// Replaces the sink for the lifetime of the object, for tests; restores standard output after.
class ScopedLineSinkForTesting {
 public:
  explicit ScopedLineSinkForTesting(LineSink& sink);
  ~ScopedLineSinkForTesting();
  ScopedLineSinkForTesting(const ScopedLineSinkForTesting&) = delete;
  ScopedLineSinkForTesting& operator=(const ScopedLineSinkForTesting&) = delete;

 private:
  LineSink* m_previous;
};

}  // namespace proctor
