#include "app/command_line.h"

#include <algorithm>
#include <ostream>

#include "proctor/version.h"

namespace proctor {
namespace {

struct Option {
  std::string_view name;
  std::string_view description;
  CommandLine::Action action;
};

constexpr Option kOptions[] = {
    {"--help", "print this help and exit", CommandLine::Action::printHelp},
    {"--list-applications", "print the running applications as the agent sees them and exit",
     CommandLine::Action::listApplications},
    {"--version", "print the agent's version and exit", CommandLine::Action::printVersion},
};

// The exit status of a command line the agent does not understand, as most tools use it.
constexpr int kUsageErrorStatus = 2;

// The length of the UTF-8 sequence at the start of `text`, or 0 when it is invalid.
std::size_t utf8SequenceLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  char32_t codePoint = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1f;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0f;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) {
      return 0;
    }
    codePoint = codePoint << 6 | (next & 0x3f);
  }
  const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  // C1 controls and the marks that reorder text on a terminal are escaped too.
  const bool control = codePoint <= 0x9F || (codePoint >= 0x202A && codePoint <= 0x202E) ||
                       (codePoint >= 0x2066 && codePoint <= 0x2069);
  if (codePoint < smallest[length] || codePoint > 0x10FFFF || surrogate || control) {
    return 0;
  }
  return length;
}

// `argument` as a terminal may show it: printable ASCII and valid UTF-8 as they are, every
// control byte, invalid UTF-8 byte, quote and backslash escaped.
std::string quotedArgument(std::string_view argument) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text = "'";
  while (!argument.empty()) {
    const auto byte = static_cast<unsigned char>(argument.front());
    std::size_t length = 1;
    if (byte == '\\' || byte == '\'') {
      text.push_back('\\');
      text.push_back(static_cast<char>(byte));
    } else if (byte >= 0x20 && byte < 0x7f) {
      text.push_back(static_cast<char>(byte));
    } else if (byte >= 0x80 && (length = utf8SequenceLength(argument)) > 0) {
      text.append(argument.substr(0, length));
    } else {
      length = 1;
      text.append("\\x").push_back(kDigits[byte >> 4]);
      text.push_back(kDigits[byte & 0xf]);
    }
    argument.remove_prefix(length);
  }
  return text + "'";
}

}  // namespace

CommandLine::CommandLine(std::span<const char* const> arguments) {
  if (arguments.empty()) {
    return;
  }
  const std::string_view first = arguments.front();
  const auto* option = std::find_if(std::begin(kOptions), std::end(kOptions),
                                    [&](const Option& known) { return known.name == first; });
  if (option != std::end(kOptions) && arguments.size() == 1) {
    m_action = option->action;
    return;
  }
  m_action = Action::rejectUsage;
  m_rejected = option != std::end(kOptions) ? arguments[1] : arguments[0];
}

std::string CommandLine::helpText() {
  std::string text =
      "usage: proctor-agent [OPTION]\n"
      "\n"
      "Without an option, runs the proctoring agent. The exam client starts it as a child\n"
      "process and talks to it over standard input and output, one JSON object per line.\n"
      "Settings come from /etc/proctor-agent/agent.conf alone when only root may change\n"
      "it; otherwise from the file named by PROCTOR_AGENT_CONFIG, else\n"
      "~/.config/proctor-agent/agent.conf, else /etc/proctor-agent/agent.conf, and from\n"
      "PROCTOR_* environment variables.\n"
      "\n"
      "Options:\n";
  const auto width = std::max_element(std::begin(kOptions), std::end(kOptions),
                                      [](const Option& a, const Option& b) {
                                        return a.name.size() < b.name.size();
                                      })
                         ->name.size();
  for (const Option& option : kOptions) {
    text.append("  ").append(option.name).append(width - option.name.size() + 2, ' ');
    text.append(option.description).append("\n");
  }
  return text;
}

int CommandLine::finish(std::ostream& out, std::ostream& error) const {
  switch (m_action) {
    case Action::printVersion:
      out << "proctor-agent " << kAgentVersion << '\n';
      return 0;
    case Action::printHelp:
      out << helpText();
      return 0;
    case Action::rejectUsage:
      error << "proctor-agent: unknown argument " << quotedArgument(m_rejected) << "\n\n"
            << helpText();
      return kUsageErrorStatus;
    case Action::runAgent:
    case Action::listApplications:
      break;
  }
  return 0;
}

}  // namespace proctor
