// Reads the host's JSON lines from standard input on a background thread.
#pragma once

#include <simdjson.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

#include "base/observable.h"

namespace proctor {

// Cuts the input into lines, parses each strictly and publishes every JSON object, in input
// order, on the reading thread. Logs the echo of each object, malformed lines and the end of
// input. Reading ends only at end of input or on a read error; the agent goes on after it.
class StdioClient {
 public:
  static constexpr std::size_t kChunkSize = 1024;
  // A pending line longer than this is discarded up to its line feed.
  static constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;
  // Deeper input is rejected as malformed; no real command comes near it.
  static constexpr std::size_t kMaxNestingDepth = 512;

  explicit StdioClient(int inputFd = STDIN_FILENO);
  // Stops reading and waits for the reading thread.
  ~StdioClient();
  StdioClient(const StdioClient&) = delete;
  StdioClient& operator=(const StdioClient&) = delete;

  // Starts the reading thread. Call once.
  void startReading();

  // Objects arrive on the reading thread; the subscriber runs to completion before the next
  // line is taken.
  PassthroughSubject<simdjson::dom::object>& inputReceived() { return m_inputReceived; }

  // Waits until reading has ended by itself (end of input or a read error).
  void waitUntilFinishedForTesting();

  // Handles one line, without its line feed, as the reading thread would.
  void handleLineForTesting(std::string_view line) { handleLine(line); }

 private:
  void readLoop();
  void handleChunk(std::string_view chunk);
  void handleLine(std::string_view line);

  int m_inputFd;
  int m_stopFd;
  PassthroughSubject<simdjson::dom::object> m_inputReceived;
  std::string m_messageBuffer;
  // Bytes of m_messageBuffer already searched for a line feed.
  std::size_t m_scannedBytes = 0;
  bool m_discardingLongLine = false;
  simdjson::dom::parser m_parser;
  std::string m_echo;
  std::thread m_thread;
};

}  // namespace proctor
