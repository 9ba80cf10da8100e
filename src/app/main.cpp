// Entry point: the command-line options, then the agent.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <span>
#include <sstream>
#include <sys/prctl.h>

#include "app/agent_application.h"
#include "app/command_line.h"
#include "app/list_applications.h"

namespace {

// A parent may start the agent with a standard descriptor closed. The next descriptor the agent
// opens (the event loop's) would then take that number and be read as input or written to as
// output; /dev/null holds the number instead.
void openClosedStandardDescriptors() {
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
    if (::fcntl(descriptor, F_GETFD) < 0 && errno == EBADF) {
      // The lowest free number, which is `descriptor`: the ones below it are open by now.
      ::open("/dev/null", O_RDWR);
    }
  }
}

// The first process of a PID namespace (a container or sandbox whose entry point is the agent)
// gets no default action for a signal it has no handler for: the kernel drops it, and SIGTERM
// would not end the agent. There the agent ends on these signals at once, as it does anywhere
// else, with the status a shell reports for them.
void endOnTerminationSignalsAsNamespaceInit() {
  if (::getpid() != 1) {
    return;
  }
  struct sigaction action {};
  action.sa_handler = [](int signalNumber) { ::_exit(128 + signalNumber); };
  for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
    ::sigaction(signalNumber, &action, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // No other process of the candidate's account may attach to the agent (ptrace: stop a thread,
  // read the secrets in its memory) or open its descriptors through /proc (write a forged
  // report into its standard output): /proc/PID/mem, environ, fd/* and the right to trace
  // become root's. First, before any secret is read or any descriptor is opened.
  ::prctl(PR_SET_DUMPABLE, 0);
  openClosedStandardDescriptors();
  // Blocks this large come from outside input (a long host line, a large reply) and are given
  // back to the system when freed. Left to itself, the allocator raises this bound after the
  // first such block and then keeps the memory of every later one.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  // One heap for every thread. The agent's threads (the input reader, the sound server's loop,
  // Qt's X event reader and D-Bus connection) allocate little and seldom, so they contend for
  // nothing; an arena each would hold 0.1 to 0.2 MB of partly used pages.
  mallopt(M_ARENA_MAX, 1);
  using proctor::CommandLine;
  const CommandLine commandLine(
      std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
  // A host that closed its end of the pipe must not end the agent.
  std::signal(SIGPIPE, SIG_IGN);
  endOnTerminationSignalsAsNamespaceInit();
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
  // Not through std::cout: <iostream> would build the standard streams and every facet of
  // their locale in each run of the agent, 0.6 MB of it resident.
  std::ostringstream out;
  std::ostringstream error;
  int status = commandLine.finish(out, error);
  // A version or help that could not be written (a full disk, a closed pipe) is a failure the
  // caller must see.
  const std::string text = out.str();
  if (!text.empty() && (std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) != 0) &&
      status == 0) {
    status = 1;
  }
  std::fputs(error.str().c_str(), stderr);
  return status;
}
