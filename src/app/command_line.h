// The agent's command-line options. Without any the agent runs; every option prints something
// and ends the process instead.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace proctor {

class CommandLine {
 public:
  enum class Action { runAgent, listApplications, printVersion, printHelp, rejectUsage };

  // `arguments` are the process's arguments after the program name. The agent takes at most
  // one, and it must be one of its options.
  explicit CommandLine(std::span<const char* const> arguments);

  Action action() const { return m_action; }

  // For the actions that only print: writes the version or the help to `out`, or the rejected
  // argument (quoted, its control bytes and invalid UTF-8 escaped) and the help to `error`, and
  // returns the exit status (0, or 2 for a usage error).
  int finish(std::ostream& out, std::ostream& error) const;

  static std::string helpText();

 private:
  Action m_action = Action::runAgent;
  std::string m_rejected;
};

}  // namespace proctor
