#include "app/sandbox_check.h"

#include <fcntl.h>

#include "base/file_paths.h"

namespace proctor {
namespace {

constexpr const char* kConsequence =
    ": it sees none of the candidate's applications and reports none as forbidden. Run it "
    "outside any sandbox";

std::string namespaceOf(const std::string& procDirectory, const std::string& process) {
  const std::string link = procDirectory + "/" + process + "/ns/pid";
  return linkTarget(AT_FDCWD, link.c_str()).value_or(std::string());
}

}  // namespace

std::optional<std::string> sandboxWarning(const SandboxProbe& probe) {
  if (isRegularFile(probe.rootDirectory + "/.flatpak-info")) {
    return std::string("The agent runs inside a Flatpak sandbox") + kConsequence;
  }
  // Where both namespaces can be read, they must be the same.
  const pid_t session = probe.sessionLeader;
  const std::string own = namespaceOf(probe.procDirectory, "self");
  const std::string leader =
      session > 0 ? namespaceOf(probe.procDirectory, std::to_string(session)) : std::string();
  if (session == 0 || (!own.empty() && !leader.empty() && own != leader)) {
    return std::string(
               "The agent runs in a PID namespace of its own, as in an application "
               "sandbox") +
           kConsequence;
  }
  return std::nullopt;
}

}  // namespace proctor
