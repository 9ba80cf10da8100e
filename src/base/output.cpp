#include "base/output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/json_writer.h"
#include "base/mutex.h"

namespace proctor {

namespace {

std::atomic<bool> g_standardInputEnded{false};

// Writes each line to standard output with as many write calls as it takes. Once a write
// fails for good (the host closed the pipe) later lines are still attempted: the failure is
// not reported, as the channel has no one to report it to.
class StandardOutputSink final : public LineSink {
 public:
  void writeLine(std::string_view line) override {
    while (!line.empty()) {
      const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
      if (written < 0) {
        if (errno == EINTR) {
          continue;
        }
        if (errno == EPIPE && g_standardInputEnded.load()) {
          // Both ends of the host's channel are closed: the host is gone (killed, or ended
          // without ending the agent), and an agent without a host would watch for no one.
          ::_exit(0);
        }
        return;
      }
      line.remove_prefix(static_cast<std::size_t>(written));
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
  writer.member("type", MessageLog::type);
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
  return buffer;
}

}  // namespace detail

void sendLog(std::string_view message, LogLevel level) {
  std::string& line = detail::lineBuffer();
  line.clear();
  JsonWriter writer(line);
  writeLogJson(writer, message, level);
  line.push_back('\n');
  detail::writeLine(line);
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
