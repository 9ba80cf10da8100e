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
      "Settings come from the file named by PROCTOR_AGENT_CONFIG, else\n"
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
      error << "proctor-agent: unknown argument '" << m_rejected << "'\n\n" << helpText();
      return kUsageErrorStatus;
    case Action::runAgent:
    case Action::listApplications:
      break;
  }
  return 0;
}

}  // namespace proctor
