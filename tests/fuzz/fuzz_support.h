// What the fuzz targets share: checks that abort (so libFuzzer keeps the input) and a line sink
// that holds every line the agent writes to the wire form.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/output.h"

namespace proctor::fuzz {

// `text` with every byte outside printable ASCII written as \xHH, for failure reports.
inline std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      out.push_back(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out.append(escaped);
    }
  }
  return out;
}

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    const std::string shown = printable(detail);
    std::fprintf(stderr, "  %s\n", shown.c_str());
  }
  std::abort();
}

inline void check(bool condition, std::string_view what, std::string_view detail = {}) {
  if (!condition) {
    fail(what, detail);
  }
}

// Replaces standard output while it lives. Every line must be one JSON object on one line with
// the envelope of a log message or an application message; anything else fails the run.
// Keeps the lines of the current input for the target's own checks.
class WireLineChecker final : public LineSink {
 public:
  WireLineChecker() : m_scope(*this) {}

  void writeLine(std::string_view line) override {
    std::lock_guard lock(m_mutex);
    check(!line.empty() && line.back() == '\n', "an output line does not end with a line feed",
          line);
    const std::string_view body = line.substr(0, line.size() - 1);
    check(body.find('\n') == std::string_view::npos, "an output line holds a line feed", line);
    simdjson::dom::element root;
    check(m_parser.parse(body.data(), body.size()).get(root) == simdjson::SUCCESS,
          "an output line is not JSON", line);
    std::string_view type;
    simdjson::dom::object data;
    check(
        root["type"].get(type) == simdjson::SUCCESS && root["data"].get(data) == simdjson::SUCCESS,
        "an output line lacks its type or data", line);
    if (type == "log.message") {
      std::string_view message;
      std::string_view level;
      check(data["message"].get(message) == simdjson::SUCCESS &&
                data["level"].get(level) == simdjson::SUCCESS,
            "a log line lacks its message or level", line);
      check(level == "debug" || level == "info" || level == "warn" || level == "error",
            "a log line has an unknown level", line);
    } else {
      check(type == "app.message", "an output line is neither a log nor an application message",
            line);
    }
    m_lines.emplace_back(body);
  }

  // The lines written since the last call, without line feeds.
  std::vector<std::string> takeLines() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_lines, {});
  }

 private:
  std::mutex m_mutex;
  simdjson::dom::parser m_parser;
  std::vector<std::string> m_lines;
  ScopedLineSinkForTesting m_scope;
};

}  // namespace proctor::fuzz
