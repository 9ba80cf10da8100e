// Collects every line the agent writes, for tests, and reads them back as JSON.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/output.h"

namespace proctor::testing {

struct LogLine {
  std::string message;
  std::string level;
  friend bool operator==(const LogLine&, const LogLine&) = default;
};

class CapturedOutput final : public LineSink {
 public:
  CapturedOutput() : m_scope(*this) {}

  void writeLine(std::string_view line) override;

  // Every line written so far, without line feeds.
  std::vector<std::string> lines() const;
  // The log messages among them, in order.
  std::vector<LogLine> logs() const;
  // Just the texts of the log messages.
  std::vector<std::string> logTexts() const;
  // The application messages among them, each as its compact JSON text.
  std::vector<std::string> appMessages() const;
  void clear();

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_lines;
  ScopedLineSinkForTesting m_scope;
};

std::ostream& operator<<(std::ostream& out, const LogLine& line);

}  // namespace proctor::testing
