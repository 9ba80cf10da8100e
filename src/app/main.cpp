// Entry point. Without arguments the agent runs as its host expects; `--list-applications`
// prints the running applications as the agent sees them and exits.
#include <csignal>
#include <string_view>

#include "app/agent_application.h"
#include "app/list_applications.h"

int main(int argc, char** argv) {
  // A host that closed its end of the pipe must not end the agent.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && std::string_view(argv[1]) == "--list-applications") {
    return proctor::listApplications();
  }
  return proctor::runAgent(argv[0]);
}
