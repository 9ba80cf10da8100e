#include "host/stdio_client.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <sys/eventfd.h>

#include "base/json_writer.h"
#include "base/output.h"

namespace proctor {

namespace {

constexpr std::string_view kEchoPrefix = "Input received from stdin: ";
constexpr std::size_t kInitialParserCapacity = 64 * 1024;

}  // namespace

StdioClient::StdioClient(int inputFd)
    : m_inputFd(inputFd), m_stopFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Nesting past the limit then fails to parse, like any malformed line.
  if (m_parser.allocate(kInitialParserCapacity, kMaxNestingDepth) != simdjson::SUCCESS) {
    throw std::bad_alloc();
  }
}

StdioClient::~StdioClient() {
  if (m_thread.joinable()) {
    const std::uint64_t one = 1;
    while (::write(m_stopFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    m_thread.join();
  }
  ::close(m_stopFd);
}

void StdioClient::startReading() {
  m_thread = std::thread([this] { readLoop(); });
}

void StdioClient::waitUntilFinishedForTesting() {
  if (m_thread.joinable()) {
    m_thread.join();
  }
}

void StdioClient::readLoop() {
  std::array<char, kChunkSize> chunk;
  for (;;) {
    std::array<pollfd, 2> fds{{{m_inputFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (fds[1].revents != 0) {
      return;
    }
    const ssize_t count = ::read(m_inputFd, chunk.data(), chunk.size());
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 1) {
      break;
    }
    handleChunk(std::string_view(chunk.data(), static_cast<std::size_t>(count)));
  }
  if (m_inputFd == STDIN_FILENO) {
    noteStandardInputEnded();
  }
  sendLog("Input source cancelled", LogLevel::info);
}

void StdioClient::handleChunk(std::string_view chunk) {
  if (m_discardingLongLine) {
    const auto lineFeed = chunk.find('\n');
    if (lineFeed == std::string_view::npos) {
      return;
    }
    m_discardingLongLine = false;
    chunk.remove_prefix(lineFeed + 1);
  }
  m_messageBuffer.append(chunk);

  std::size_t lineStart = 0;
  for (;;) {
    const auto lineFeed = m_messageBuffer.find('\n', std::max(lineStart, m_scannedBytes));
    if (lineFeed == std::string::npos) {
      break;
    }
    handleLine(std::string_view(m_messageBuffer).substr(lineStart, lineFeed - lineStart));
    lineStart = lineFeed + 1;
  }
  m_messageBuffer.erase(0, lineStart);
  m_scannedBytes = m_messageBuffer.size();

  if (m_messageBuffer.size() > kMaxLineBytes) {
    sendLog("Input line longer than " + std::to_string(kMaxLineBytes) +
                " bytes discarded up to its end",
            LogLevel::warn);
    m_messageBuffer.clear();
    m_messageBuffer.shrink_to_fit();
    m_scannedBytes = 0;
    m_discardingLongLine = true;
  }
}

void StdioClient::handleLine(std::string_view line) {
  simdjson::dom::element element;
  const auto error = m_parser.parse(line.data(), line.size()).get(element);
  const bool isScalar = !error && !element.is_object() && !element.is_array();
  if (error || isScalar) {
    const std::string_view description =
        isScalar ? std::string_view("The top-level value is not an object or an array.")
                 : std::string_view(simdjson::error_message(error));
    sendLog(std::string("Error deserializing JSON from stdin: ").append(description),
            LogLevel::warn);
    if (isValidUtf8(line)) {
      sendLog(std::string("Invalid message: ").append(line), LogLevel::warn);
    }
    return;
  }
  if (element.is_array()) {
    return;
  }

  // Some of simdjson's minifiers may write up to SIMDJSON_PADDING bytes past the input's length.
  m_echo.resize(kEchoPrefix.size() + line.size() + simdjson::SIMDJSON_PADDING);
  std::size_t minifiedLength = 0;
  if (simdjson::minify(line.data(), line.size(), m_echo.data() + kEchoPrefix.size(),
                       minifiedLength) != simdjson::SUCCESS) {
    minifiedLength = 0;
  }
  m_echo.replace(0, kEchoPrefix.size(), kEchoPrefix);
  m_echo.resize(kEchoPrefix.size() + minifiedLength);
  sendLog(m_echo, LogLevel::debug);

  m_inputReceived.send(element.get_object().value_unsafe());
}

}  // namespace proctor
