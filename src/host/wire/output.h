// The agent's only writer of standard output and its only logging facility.
//
// Both functions may be called from any thread. Each line is written whole and flushed before
// the call returns; lines of different threads never interleave. A failed write (the host
// closed its end) is not reported.
#pragma once

#include <string>
#include <string_view>

#include "host/wire/json_writer.h"
#include "host/wire/messages.h"

namespace proctor {

// Where lines go; standard output unless a test installs another sink.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // `line` ends with its line feed.
  virtual void writeLine(std::string_view line) = 0;
};

void sendLog(std::string_view message, LogLevel level);

template <typename Record>
void sendMessage(const Record& record);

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

template <typename Record>
void sendMessage(const Record& record) {
  std::string& line = detail::lineBuffer();
  line.clear();
  JsonWriter writer(line);
  writeJson(writer, record);
  line.push_back('\n');
  detail::writeLine(line);
}

}  // namespace proctor
