/*
 * Keeps written lines behind a mutex and answers queries from a copy, so parsing never holds up a
 * writer. The JSON readers build on that copy. They need each kept line to be JSON with a string
 * `type`, as simdjson throws otherwise.
 */
#include "support/captured_output.h"

#include <simdjson.h>

#include <ostream>

namespace proctor::testing {

void CapturedOutput::writeLine(std::string_view line) {
  // Drops one line feed at most: "a\n\n" is kept as "a\n". The empty check comes first because
  // back() on an empty view is undefined.
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
  }
  std::lock_guard lock(m_mutex);
  m_lines.emplace_back(line);
}

std::vector<std::string> CapturedOutput::lines() const {
  std::lock_guard lock(m_mutex);
  return m_lines;
}

std::vector<LogLine> CapturedOutput::logs() const {
  std::vector<LogLine> logs;
  simdjson::dom::parser parser;
  for (const auto& line : lines()) {
    simdjson::dom::element element = parser.parse(line);
    if (std::string_view(element["type"]) != "log.message") {
      continue;
    }
    // Copied into strings because the next parse overwrites the parser's document.
    logs.push_back({std::string(std::string_view(element["data"]["message"])),
                    std::string(std::string_view(element["data"]["level"]))});
  }
  return logs;
}

std::vector<std::string> CapturedOutput::logTexts() const {
  std::vector<std::string> texts;
  for (auto& log : logs()) {
    texts.push_back(std::move(log.message));
  }
  return texts;
}

std::vector<std::string> CapturedOutput::appMessages() const {
  std::vector<std::string> messages;
  simdjson::dom::parser parser;
  for (const auto& line : lines()) {
    simdjson::dom::element element = parser.parse(line);
    if (std::string_view(element["type"]) == "app.message") {
      messages.push_back(line);
    }
  }
  return messages;
}

void CapturedOutput::clear() {
  std::lock_guard lock(m_mutex);
  m_lines.clear();
}

std::ostream& operator<<(std::ostream& out, const LogLine& line) {
  return out << "[" << line.level << "] " << line.message;
}

}  // namespace proctor::testing
