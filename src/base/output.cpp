#include "base/output.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/json_writer.h"
#include "base/mutex.h"
#include "base/secret_redaction.h"

namespace proctor {

namespace {

constexpr std::size_t kMaxKeptLineBytes = std::size_t{1024} * 1024;

std::atomic<bool> g_standardInputEnded{false};

// Writes each line to standard output with as many write calls as it takes; on a non-blocking
// descriptor that is full, it waits until the descriptor takes more, so that no line is cut
// short. Once a write fails for good (the host closed the pipe) later lines are still
// attempted: the failure is not reported, as the channel has no one to report it to.
class StandardOutputSink final : public LineSink {
 public:
  void writeLine(std::string_view line) override {
    while (!line.empty()) {
      const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
      if (written >= 0) {
        line.remove_prefix(static_cast<std::size_t>(written));
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd output{STDOUT_FILENO, POLLOUT, 0};
        if (::poll(&output, 1, -1) < 0 && errno != EINTR) {
          return;
        }
      } else if (errno != EINTR) {
        if (errno == EPIPE && g_standardInputEnded.load()) {
          // Both ends of the host's channel are closed: the host is gone (killed, or ended
          // without ending the agent), and an agent without a host would watch for no one.
          ::_exit(0);
        }
        return;
      }
    }
  }
};

StandardOutputSink g_standardOutput;
std::atomic<LineSink*> g_sink{&g_standardOutput};
Mutex g_outputMutex;

}  // namespace

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::warn:
      return "warn";
    case LogLevel::error:
      return "error";
  }
  return "error";
}

void writeLogJson(JsonWriter& writer, std::string_view message, LogLevel level) {
  writer.beginObject();
  writer.member("type", MessageLog::kType);
  writer.key("data");
  writer.beginObject();
  writer.member("message", message);
  writer.member("level", logLevelName(level));
  writer.endObject();
  writer.endObject();
}

void writeJson(JsonWriter& writer, const MessageLog& record) {
  writeLogJson(writer, record.data.message, record.data.level);
}

namespace detail {

void writeLine(std::string_view line) {
  MutexLock lock(g_outputMutex);
  g_sink.load(std::memory_order_acquire)->writeLine(line);
}

std::string& lineBuffer() {
  thread_local std::string buffer;
  // A rare long line (a long device list) is not kept for the thread's life.
  if (buffer.capacity() > kMaxKeptLineBytes) {
    buffer.clear();
    buffer.shrink_to_fit();
  }
  return buffer;
}

}  // namespace detail

void sendLog(std::string_view message, LogLevel level) {
  std::string redacted;
  message = logSecrets().redact(message, redacted);
  std::string& line = detail::lineBuffer();
  line.clear();
  JsonWriter writer(line);
  writeLogJson(writer, message, level);
  line.push_back('\n');
  detail::writeLine(line);
}

void sendLogQuoting(std::string_view prefix,
                    std::string_view outsideText,
                    LogLevel level,
                    std::string_view suffix,
                    std::size_t maxCharacters) {
  // Redacted before the cut, so that no cut can leave part of a secret unrecognised; only as
  // much is read as the cut can keep, with room for the masks to shrink it.
  std::string redacted;
  const auto [quote, quotedBytes] =
      logSecrets().redactPrefix(outsideText, 2 * kMaxQuotedBytes, redacted);
  std::size_t cut = 0;
  std::size_t characters = 0;
  while (cut < quote.size() && cut < kMaxQuotedBytes) {
    if ((static_cast<unsigned char>(quote[cut]) & 0xC0) != 0x80 && characters++ == maxCharacters) {
      break;
    }
    ++cut;
  }
  // A cut inside a character moves back to its start.
  if (cut < quote.size()) {
    while (cut > 0 && (static_cast<unsigned char>(quote[cut]) & 0xC0) == 0x80) {
      --cut;
    }
  }
  std::string message(prefix);
  message.append(quote.substr(0, cut));
  if (cut < quote.size() || quotedBytes < outsideText.size()) {
    message.append("\u2026 (").append(std::to_string(outsideText.size())).append(" bytes)");
  }
  message.append(suffix);
  sendLog(message, level);
}

void noteStandardInputEnded() {
  g_standardInputEnded.store(true);
}

ScopedLineSinkForTesting::ScopedLineSinkForTesting(LineSink& sink)
    : m_previous(g_sink.exchange(&sink)) {}

ScopedLineSinkForTesting::~ScopedLineSinkForTesting() {
  g_sink.store(m_previous);
}

}  // namespace proctor
