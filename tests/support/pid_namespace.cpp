/*
 * Two forks separate the caller from the scenario: the middle process enters new namespaces, forks
 * their first process and relays its exit status, with reserved statuses standing for setup
 * failures.
 */
#include "support/pid_namespace.h"

#include <sched.h>
#include <unistd.h>

#include <sys/mount.h>
#include <sys/wait.h>

namespace proctor::testing {
namespace {

// Exit statuses of the child for the steps that fail before the scenario runs.
constexpr int kNoNamespace = 250;
constexpr int kNoPrivateProc = 251;
constexpr int kScenarioDidNotExit = 252;

}  // namespace

std::optional<int> runInPrivatePidNamespace(const std::function<int()>& scenario) {
  if (::geteuid() != 0) {
    return std::nullopt;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    return std::nullopt;
  }
  if (child == 0) {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
      ::_exit(kNoNamespace);
    }
    // The namespace's first process is the next child.
    const pid_t first = ::fork();
    if (first == 0) {
      // Mounts are made private before /proc is replaced; on a shared tree the new mount would
      // spread back to the parent namespace.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", 0, nullptr) != 0) {
        ::_exit(kNoPrivateProc);
      }
      ::_exit(scenario());
    }
    int status = 0;
    ::waitpid(first, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : kScenarioDidNotExit);
  }
  int status = 0;
  // A scenario must not return 250 or 251, which read as no result here. One killed by a signal
  // yields 252, passed on as an ordinary status.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) == kNoNamespace || WEXITSTATUS(status) == kNoPrivateProc) {
    return std::nullopt;
  }
  return WEXITSTATUS(status);
}

}  // namespace proctor::testing
