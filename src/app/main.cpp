// Entry point: the agent takes no command-line options.
#include <csignal>

#include "app/agent_application.h"

int main(int /*argc*/, char** argv) {
  // A host that closed its end of the pipe must not end the agent.
  std::signal(SIGPIPE, SIG_IGN);
  return proctor::runAgent(argv[0]);
}
