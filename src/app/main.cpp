// Entry point: the command-line options, then the agent.
#include <csignal>
#include <iostream>
#include <span>

#include "app/agent_application.h"
#include "app/command_line.h"
#include "app/list_applications.h"

int main(int argc, char** argv) {
  using proctor::CommandLine;
  const CommandLine commandLine(
      std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
  // A host that closed its end of the pipe must not end the agent.
  std::signal(SIGPIPE, SIG_IGN);
  switch (commandLine.action()) {
    case CommandLine::Action::runAgent:
      return proctor::runAgent(argv[0]);
    case CommandLine::Action::listApplications:
      return proctor::listApplications();
    case CommandLine::Action::printVersion:
    case CommandLine::Action::printHelp:
    case CommandLine::Action::rejectUsage:
      break;
  }
  return commandLine.finish(std::cout, std::cerr);
}
