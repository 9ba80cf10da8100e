// The running applications of the logged-in user, read from /proc; termination through pidfds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/applications/application_grouping.h"
#include "platform/linux/applications/desktop_entries.h"
#include "platform/linux/applications/installed_names.h"
#include "platform/running_applications.h"

namespace proctor {

// The directories of `path` (a PATH value) and the system's usual command directories.
std::vector<std::string> commandDirectoriesOf(std::string_view path);

// The user's processes are those (not kernel threads, not zombies) whose real user id is the
// user's, whose login uid is the user's (started through sudo -u, su or runuser), or that run in
// a user namespace the user owns. They form applications:
// - every process of a Flatpak or Snap scope belongs to the one application of its scope, led
//   by the scope's top-most process;
// - a child whose executable is its parent's (same file; the same command name when either
//   cannot be read) and whose name is its parent's belongs to its parent's application;
// - every other process leads an application of its own.
// A process's name is, the first that exists: the Name of the desktop entry it was started from
// (found from its scope or launcher unit, or from GIO_LAUNCHED_DESKTOP_FILE), which its
// same-executable descendants share; the file name of the script an interpreter runs; the file
// name of its executable; its command name. The bundle identifier is the desktop-file id where
// an entry named the process, else the application id of its systemd unit; the executable URL
// the file:// URL of its executable. The listing fails when the root cannot be opened or
// listed, or when a process's stat or status cannot be read for a reason other than the process
// having ended; a value that needs more rights (exe of a set-uid process) only stays empty. Any
// thread may call; listings are serialised.
class ProcRunningApplications final : public RunningApplications {
 public:
  // The agent's own /proc, real user id and desktop-entry locations; the system's program
  // directories for the installed names, indexed on a thread of their own.
  ProcRunningApplications();
  // `procRoot` is read like /proc; `userId` is the real user id whose processes are listed;
  // `installedNames` (none: no installed names) is refreshed on a thread of its own, starting at
  // once, and again after each listing; `commandDirectories` are those of PATH.
  ProcRunningApplications(std::string procRoot,
                          std::uint32_t userId,
                          DesktopEntryLocations desktopEntries,
                          std::shared_ptr<InstalledNames> installedNames = nullptr,
                          std::vector<std::string> commandDirectories = commandDirectoriesOf(""));
  ~ProcRunningApplications() override;

  Result<std::vector<ApplicationInfo>> list() const override;
  // Opens every process of the application with pidfd_open, checks through `procRoot` that each
  // is still the one that was listed (same start time), then sends SIGKILL through each pidfd,
  // the leader first. A process id of 0 or below is never passed to the system.
  TerminationResult forceTerminate(const ApplicationInfo& application) override;
  // Follows the parent process ids up from `procRoot`/self.
  std::vector<ProcessIdentity> ownLineage() const override;

 private:
  struct Caches;

  std::string m_procRoot;
  std::uint32_t m_userId;
  GroupingOptions m_grouping;
  std::unique_ptr<Caches> m_caches;
  // Last, so that it stops before the caches that its index serves go.
  std::unique_ptr<InstalledNamesRefresher> m_refresher;
};

}  // namespace proctor
