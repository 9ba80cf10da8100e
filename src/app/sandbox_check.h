// Whether the agent runs inside an application sandbox, where it cannot do its job: a Flatpak or
// any other PID namespace sees none of the candidate's applications.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>
#include <sys/types.h>

namespace proctor {

// Where to look; tests point the directories at temporary ones and name the session.
struct SandboxProbe {
  // Holds /.flatpak-info inside a Flatpak.
  std::string rootDirectory = "/";
  std::string procDirectory = "/proc";
  // The kernel shows 0 when the session's leader lies outside the agent's PID namespace.
  pid_t sessionLeader = ::getsid(0);
};

// The log line to write at start when the agent finds itself in a sandbox, or nothing.
std::optional<std::string> sandboxWarning(const SandboxProbe& probe = {});

}  // namespace proctor
