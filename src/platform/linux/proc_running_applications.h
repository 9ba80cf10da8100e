// The running applications of the logged-in user, read from /proc; termination through pidfds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/running_applications.h"

namespace proctor {

// An application is a process (not a kernel thread, not a zombie) whose real user id is the
// user's. Its name is the file name of its executable, else its command name; its bundle
// identifier is the application id in its systemd unit; its executable URL the file:// URL of
// its executable. Holds no mutable state: any thread may call it.
class ProcRunningApplications final : public RunningApplications {
 public:
  // The agent's own /proc and real user id.
  ProcRunningApplications();
  // `procRoot` is read like /proc; `userId` is the real user id whose processes are listed.
  ProcRunningApplications(std::string procRoot, std::uint32_t userId);

  std::vector<ApplicationInfo> list() const override;
  // Opens the process with pidfd_open, checks through `procRoot` that it is still the one that
  // was listed (same start time) and sends SIGKILL through the pidfd. A process id of 0 or
  // below is never passed to the system.
  TerminationResult forceTerminate(const ApplicationInfo& application) override;

 private:
  std::string m_procRoot;
  std::uint32_t m_userId;
};

// The application id in a cgroup path's systemd unit, with systemd's escapes undone; empty
// when no unit of the path names one.
std::string applicationIdFromCgroupPath(std::string_view path);

// "file://" followed by `path`, percent-encoded.
std::string fileUrl(std::string_view path);

}  // namespace proctor
