// Reads the host's JSON lines from standard input on a background thread.
#pragma once

#include <simdjson.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

#include "base/observable.h"
#include "host/host_command.h"

namespace proctor {

// Cuts the input into lines, checks each as strict JSON and publishes the command of every JSON
// object that holds one, in input order, on the reading thread. Logs the echo of each object,
// malformed lines and the end of input. Reading ends only at end of input or on a read error; the
// agent goes on after it.
//
// A number is checked against the JSON grammar only: one beyond what a double or a 64-bit
// integer holds is left to whoever reads it. A UTF-8 byte-order mark opening the input is
// skipped.
class StdioClient {
 public:
  static constexpr std::size_t kChunkSize = 1024;
  // A pending line longer than this is discarded up to its line feed.
  static constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;
  // Deeper input is rejected as malformed; no real command comes near it.
  static constexpr std::size_t kMaxNestingDepth = 512;
  // After a line longer than this the buffers and the parser go back to their usual size.
  static constexpr std::size_t kLargeLineBytes = std::size_t{1} << 20;

  explicit StdioClient(int inputFd = STDIN_FILENO);
  // Stops reading and waits for the reading thread.
  ~StdioClient();
  StdioClient(const StdioClient&) = delete;
  StdioClient& operator=(const StdioClient&) = delete;

  // Starts the reading thread. Call once.
  void startReading();

  // Each command arrives on the reading thread, its texts valid until the subscriber returns; the
  // subscriber runs to completion before the next line is taken.
  PassthroughSubject<HostCommand>& commandReceived() { return m_commandReceived; }
  // Each line that holds no command, on the reading thread, after its log lines; an overlong
  // line counts as malformed once it begins to be discarded.
  PassthroughSubject<InputRejection>& lineRejected() { return m_lineRejected; }

  // Waits until reading has ended by itself (end of input or a read error).
  void waitUntilFinishedForTesting();

  // Handles one line, without its line feed, as the reading thread would.
  void handleLineForTesting(std::string_view line);

 private:
  void readLoop();
  void handleChunk(std::string_view chunk);
  // `line` lies in a buffer with SIMDJSON_PADDING readable bytes after it.
  void handleLine(simdjson::padded_string_view line);
  void releaseLargeBuffers();

  int m_inputFd;
  int m_stopFd;
  PassthroughSubject<HostCommand> m_commandReceived;
  PassthroughSubject<InputRejection> m_lineRejected;
  std::string m_messageBuffer;
  // Bytes of m_messageBuffer already searched for a line feed.
  std::size_t m_scannedBytes = 0;
  bool m_discardingLongLine = false;
  bool m_atInputStart = true;
  simdjson::dom::parser m_parser;
  // Checks the lines the strict parser refuses for a number alone, and reads the commands whose
  // payload only the text decides.
  simdjson::ondemand::parser m_numberTolerantParser;
  std::string m_echo;
  std::thread m_thread;
};

}  // namespace proctor
