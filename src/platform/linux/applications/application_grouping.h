// Which processes form one application and what it is called: a pure function over plain records
// of what /proc showed, so that every rule can be tried without /proc.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/linux/applications/desktop_entries.h"
#include "platform/running_applications.h"

namespace proctor {

// The file a process runs, told apart from every other by device and inode.
struct ExecutableFile {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const ExecutableFile&, const ExecutableFile&) = default;
};

// One process as /proc showed it.
struct ProcessRecord {
  std::int32_t processId = 0;
  std::int32_t parentId = 0;
  std::uint64_t startTime = 0;
  // The command name of the stat line.
  std::string commandName;
  // Empty when /proc/PID/exe cannot be read.
  std::string executablePath;
  std::optional<ExecutableFile> executableFile;
  // The path of the process's cgroup in the systemd hierarchy.
  std::string cgroupPath;
  // The script's or the executable's file name, else the command name.
  std::string ownName;
  // Every name the process is known by besides `ownName`: the installed names of its executable
  // or script, the link a script was given as, and the like. Rules match each.
  std::vector<std::string> otherNames;
  // A shell or `env` running no script of its own: a desktop entry that starts it names the one
  // program it starts instead.
  bool handsNameOn = false;
  // GIO_LAUNCHED_DESKTOP_FILE, when this very process was launched from it.
  std::optional<std::string> desktopFile;
  // The application id of the Flatpak sandbox the process runs in (its /.flatpak-info).
  std::optional<std::string> sandboxApplicationId;
};

// The desktop entries the grouping may consult.
struct DesktopEntryFinder {
  std::function<std::optional<DesktopEntry>(std::string_view id)> byId;
  std::function<std::optional<DesktopEntry>(std::string_view path)> byPath;
  // For a sandbox's application id: only the system's or the sandbox's own export of the entry,
  // never a per-user entry that shadows it.
  std::function<std::optional<DesktopEntry>(std::string_view id)> sandboxById;
};

struct GroupingOptions {
  // Directories that hold commands of every kind (those of PATH): two programs in one of them
  // are not one program's parts.
  std::vector<std::string> commandDirectories;
};

// The applications `processes` (in ascending process id order) form, in ascending order of
// their leaders' process ids. The rules are those of ProcRunningApplications.
std::vector<ApplicationInfo> groupApplications(std::vector<ProcessRecord> processes,
                                               const DesktopEntryFinder& entries,
                                               const GroupingOptions& options);

// The application id in a cgroup path's systemd unit, with systemd's escapes undone; empty
// when no unit of the path names one.
std::string applicationIdFromCgroupPath(std::string_view path);

// "file://" followed by `path`, percent-encoded.
std::string fileUrl(std::string_view path);

}  // namespace proctor
