// Whether the agent runs inside an application sandbox, where it cannot do its job: a Flatpak or
// any other PID namespace sees none of the candidate's applications.
#pragma once

#include <optional>
#include <string>

namespace proctor {

// Where to look; tests point both at a temporary directory.
struct SandboxProbe {
  // Holds /.flatpak-info inside a Flatpak.
  std::string rootDirectory = "/";
  std::string procDirectory = "/proc";
};

// The log line to write at start when the agent finds itself in a sandbox, or nothing.
std::optional<std::string> sandboxWarning(const SandboxProbe& probe = {});

}  // namespace proctor
