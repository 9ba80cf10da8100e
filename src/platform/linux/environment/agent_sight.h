// The agent's checks at start that it sees the candidate's whole machine: that it runs in the
// machine's first PID and user namespaces (or says whose they are), reads its own /proc, has no
// tracer and no library loaded from outside the system's and its own directories.
#pragma once

#include <unistd.h>

#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/environment_facts.h"

namespace proctor {

// Where to look; tests point the directories at fixture trees.
struct AgentSightProbe {
  // Holds /.flatpak-info inside a Flatpak.
  std::string rootDirectory = "/";
  std::string procDirectory = "/proc";
  // Libraries under these directories (and their subdirectories) are the system's or the
  // agent's own.
  std::vector<std::string> libraryDirectories;
  uid_t uid = ::getuid();
  pid_t pid = ::getpid();
};

// The system's library directories and the agent's: the executable's directory and the
// bundle's lib/ beside it.
std::vector<std::string> trustedLibraryDirectories();

// One finding for each thing that keeps the agent from seeing or ending the candidate's
// programs, in a fixed order; none when it sees the whole machine.
std::vector<AgentFinding> checkAgentSight(const AgentSightProbe& probe);

}  // namespace proctor
