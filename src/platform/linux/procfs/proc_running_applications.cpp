#include "platform/linux/procfs/proc_running_applications.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <linux/magic.h>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/file_paths.h"
#include "base/mutex.h"
#include "base/text.h"
#include "platform/linux/applications/application_grouping.h"
#include "platform/linux/applications/installed_names.h"
#include "platform/linux/procfs/proc_process.h"

namespace proctor {

namespace {

// A process's directory as the listing of the /proc root shows it. On procfs each process's
// directory gets an inode number of its own when the process is first looked up, which stays
// while it runs and is never handed to the next process with the same id (the kernel drops a
// process's directories when it is reaped): the same number is the same process.
struct ListedProcess {
  std::int32_t processId = 0;
  ino_t directoryInode = 0;
};

// What the listing learnt of one process (its record, or that it is not the user's), and what
// it was learnt under.
struct KnownProcess {
  std::uint64_t startTime = 0;
  ino_t directoryInode = 0;
  ExecutableFile executable;
  std::string commandName;
  std::uint64_t namesGeneration = 0;
  std::optional<ProcessRecord> record;
};

// The identity of the file process `processId` runs; zeros when it cannot be read.
ExecutableFile executableOf(int rootFd, std::int32_t processId) {
  struct stat status {};
  if (::fstatat(rootFd, (std::to_string(processId) + "/exe").c_str(), &status, 0) != 0) {
    return {};
  }
  return {status.st_dev, status.st_ino};
}

// The start time (in clock ticks since boot, as /proc/PID/stat gives it) after which a process
// counts as just started; none when the uptime cannot be read.
std::optional<std::uint64_t> youngProcessesStartedAfter(int rootFd) {
  constexpr double kYoungSeconds = 60;
  std::string uptime;
  if (!readFile(rootFd, "uptime", uptime)) {
    return std::nullopt;
  }
  char* end = nullptr;
  const double seconds = std::strtod(uptime.c_str(), &end);
  if (end == uptime.c_str()) {
    return std::nullopt;
  }
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(std::max(0.0, (seconds - kYoungSeconds) * ticks));
}

Failure systemFailure(const std::string& what) {
  return Failure{FailureKind::refused, what + ": " + std::system_category().message(errno)};
}

// The ids of the /proc root open as `rootFd`, ascending; none when it cannot be listed.
std::optional<std::vector<ListedProcess>> listProcesses(int rootFd) {
  DIR* directory = ::fdopendir(::dup(rootFd));
  if (directory == nullptr) {
    return std::nullopt;
  }
  std::vector<ListedProcess> ids;
  errno = 0;
  while (const dirent* entry = ::readdir(directory)) {
    if (const auto processId = parseNumber<std::int32_t>(entry->d_name);
        processId && *processId > 0) {
      ids.push_back({*processId, entry->d_ino});
    }
  }
  const int listingError = errno;
  ::closedir(directory);
  if (listingError != 0) {
    errno = listingError;
    return std::nullopt;
  }
  std::sort(ids.begin(), ids.end(), [](const ListedProcess& left, const ListedProcess& right) {
    return left.processId < right.processId;
  });
  return ids;
}

// Whether `rootFd` is a procfs, whose directory inodes tell processes apart; a tree that stands
// in for /proc in tests is not.
bool isProcFileSystem(int rootFd) {
  struct statfs fileSystem {};
  return ::fstatfs(rootFd, &fileSystem) == 0 && fileSystem.f_type == PROC_SUPER_MAGIC;
}

// The inode of process `processId`'s directory in `listed` (sorted by id); 0 when not listed.
ino_t directoryInodeOf(const std::vector<ListedProcess>& listed, std::int32_t processId) {
  const auto found = std::lower_bound(
      listed.begin(), listed.end(), processId,
      [](const ListedProcess& process, std::int32_t id) { return process.processId < id; });
  return found != listed.end() && found->processId == processId ? found->directoryInode : 0;
}

// The process id that `root`/self names; none in a tree without that link.
std::optional<std::int32_t> selfId(int rootFd) {
  const auto self = linkTarget(rootFd, "self");
  return self ? parseNumber<std::int32_t>(*self) : std::nullopt;
}

// A file as the build-id cache knows it: the same key, the same contents.
using ProgramFileKey = std::tuple<dev_t, ino_t, off_t, std::int64_t, long>;

// Installed names of the programs the processes run, each file's build-id read once while its
// identity holds. One listing at a time.
class CachedInstalledNames final : public InstalledNamesLookup {
 public:
  explicit CachedInstalledNames(const InstalledNames& index) : m_index(index) {}

  std::vector<std::string> installedNamesOf(int directoryFd, const char* name) override {
    const FileDescriptor file(
        ::openat(directoryFd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
      return {};
    }
    const ProgramFileKey key{status.st_dev, status.st_ino, status.st_size, status.st_mtim.tv_sec,
                             status.st_mtim.tv_nsec};
    auto known = m_previous.find(key);
    if (known == m_previous.end()) {
      known = m_previous.emplace(key, readBuildId(file.get())).first;
    }
    const std::optional<std::string>& buildId =
        m_current.insert_or_assign(key, known->second).first->second;
    return buildId ? m_index.namesOf(*buildId) : std::vector<std::string>{};
  }

  // Forgets the files no process of the last listing ran.
  void endListing() {
    m_previous = std::move(m_current);
    m_current.clear();
  }

 private:
  const InstalledNames& m_index;
  std::map<ProgramFileKey, std::optional<std::string>> m_previous;
  std::map<ProgramFileKey, std::optional<std::string>> m_current;
};

// The inode of the user namespace `root`/self runs in.
std::optional<ino_t> userNamespaceOf(int rootFd) {
  struct stat status {};
  if (::fstatat(rootFd, "self/ns/user", &status, 0) != 0) {
    return std::nullopt;
  }
  return status.st_ino;
}

std::string searchPath() {
  const char* path = ::getenv("PATH");
  return path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
}

}  // namespace

struct ProcRunningApplications::Caches {
  Caches(DesktopEntryLocations locations, std::shared_ptr<InstalledNames> index)
      : desktopEntries(std::move(locations)),
        installedNames(std::move(index)),
        programNames(*installedNames) {}

  Mutex mutex;
  DesktopEntries desktopEntries GUARDED_BY(mutex);
  std::map<std::int32_t, KnownProcess> processes GUARDED_BY(mutex);
  const std::shared_ptr<InstalledNames> installedNames;
  CachedInstalledNames programNames GUARDED_BY(mutex);
};

std::vector<std::string> commandDirectoriesOf(std::string_view path) {
  std::vector<std::string> directories = {"/usr/local/sbin", "/usr/local/bin",  "/usr/sbin",
                                          "/usr/bin",        "/sbin",           "/bin",
                                          "/usr/games",      "/usr/local/games"};
  for (const std::string_view entry : splitText(path, ':')) {
    if (entry.starts_with('/') &&
        std::find(directories.begin(), directories.end(), entry) == directories.end()) {
      directories.emplace_back(entry);
    }
  }
  return directories;
}

ProcRunningApplications::ProcRunningApplications()
    : ProcRunningApplications(
          "/proc",
          static_cast<std::uint32_t>(::getuid()),
          desktopEntryLocationsFromEnvironment(),
          std::make_shared<InstalledNames>(systemProgramDirectories(searchPath())),
          commandDirectoriesOf(searchPath())) {}

ProcRunningApplications::ProcRunningApplications(std::string procRoot,
                                                 std::uint32_t userId,
                                                 DesktopEntryLocations desktopEntries,
                                                 std::shared_ptr<InstalledNames> installedNames,
                                                 std::vector<std::string> commandDirectories)
    : m_procRoot(std::move(procRoot)),
      m_userId(userId),
      m_grouping{std::move(commandDirectories)},
      m_caches(std::make_unique<Caches>(
          std::move(desktopEntries),
          installedNames ? std::move(installedNames)
                         : std::make_shared<InstalledNames>(std::vector<ProgramDirectory>{}))),
      m_refresher(std::make_unique<InstalledNamesRefresher>(*m_caches->installedNames)) {}

ProcRunningApplications::~ProcRunningApplications() = default;

Result<std::vector<ApplicationInfo>> ProcRunningApplications::list() const {
  const FileDescriptor root(::open(m_procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    return systemFailure("cannot open " + m_procRoot);
  }
  const auto listed = listProcesses(root.get());
  if (!listed) {
    return systemFailure("cannot list " + m_procRoot);
  }
  const std::optional<std::int32_t> self = selfId(root.get());
  const std::optional<ino_t> ownUserNamespace = userNamespaceOf(root.get());
  const bool directoriesTellProcessesApart = isProcFileSystem(root.get());

  const std::optional<std::uint64_t> youngSince = youngProcessesStartedAfter(root.get());

  const MutexLock lock(m_caches->mutex);
  const std::uint64_t namesGeneration = m_caches->installedNames->generation();
  // What the last listing learnt, moved into this one entry by entry (the inodes stay readable
  // for the parent checks); a listing that fails starts the next one from nothing.
  std::map<std::int32_t, KnownProcess> previous = std::move(m_caches->processes);
  m_caches->processes.clear();
  // Whether `processId` is listed as the same process as in the last listing.
  const auto listedAgain = [&](std::int32_t processId) {
    const auto known = previous.find(processId);
    return known != previous.end() && known->second.directoryInode != 0 &&
           known->second.directoryInode == directoryInodeOf(*listed, processId);
  };
  std::map<std::int32_t, KnownProcess> known;
  std::vector<ProcessRecord> records;
  std::string buffer;
  // A launcher moves what it starts into a unit of its own just after the start.
  const auto readUnitIfYoung = [&](KnownProcess& process) {
    const std::string cgroup = std::to_string(process.record->processId) + "/cgroup";
    if (youngSince && process.startTime >= *youngSince &&
        readFile(root.get(), cgroup.c_str(), buffer)) {
      process.record->cgroupPath = std::string(systemdCgroupPath(buffer));
    }
  };
  for (const auto [processId, listedInode] : *listed) {
    // A process listed again as the same process is known without reading its stat line: what
    // was learnt holds while it runs the same executable and, since its parent id changes only
    // when its parent ends, while its parent is listed again too. Processes whose executable
    // cannot be seen are named by their command name, which may change any time: read anew.
    const ExecutableFile executable = executableOf(root.get(), processId);
    if (const auto cached = previous.find(processId);
        directoriesTellProcessesApart && listedAgain(processId) &&
        cached->second.namesGeneration == namesGeneration &&
        cached->second.executable == executable &&
        (!cached->second.record ||
         (executable != ExecutableFile{} && (cached->second.record->parentId == 0 ||
                                             listedAgain(cached->second.record->parentId))))) {
      KnownProcess& reuse = known.emplace(processId, std::move(cached->second)).first->second;
      if (reuse.record) {
        readUnitIfYoung(reuse);
        records.push_back(*reuse.record);
      }
      continue;
    }
    // Only a process that has ended, or one the agent may not look at (not the user's, so not
    // the candidate's), is expected to be unreadable; any other failure would leave a running
    // process out of the list unseen. The agent's own process must always be readable.
    using Outcome = ProcessReference::Outcome;
    const auto [outcome, stat] = ProcessReference::readStat(root.get(), processId, buffer);
    if (outcome == Outcome::ended || (outcome == Outcome::hidden && processId != self)) {
      continue;
    }
    if (outcome != Outcome::opened) {
      return systemFailure("cannot read " + m_procRoot + "/" + std::to_string(processId));
    }
    const ino_t directoryInode = listedInode > 1 ? listedInode : 0;
    if (!isRunningUserProcess(*stat)) {
      // A kernel thread stays one, and an ended process never runs again.
      known.insert_or_assign(
          processId, KnownProcess{stat->startTime, directoryInode, executable, stat->commandName,
                                  namesGeneration, std::nullopt});
      continue;
    }
    // What was learnt of a process holds while it runs the same executable under the same
    // command name, and the installed names are the same.
    if (const auto cached = previous.find(processId);
        cached != previous.end() && cached->second.startTime == stat->startTime &&
        cached->second.executable == executable &&
        cached->second.commandName == stat->commandName &&
        cached->second.namesGeneration == namesGeneration) {
      KnownProcess& reuse = known.emplace(processId, std::move(cached->second)).first->second;
      reuse.directoryInode = directoryInode;
      if (reuse.record) {
        reuse.record->parentId = stat->parentId;
        readUnitIfYoung(reuse);
        records.push_back(*reuse.record);
      }
      continue;
    }
    // Read anew through the process's directory, once it is known to hold the same process.
    auto opening = ProcessReference::open(root.get(), processId, buffer);
    if (opening.outcome == Outcome::ended ||
        (opening.outcome == Outcome::hidden && processId != self)) {
      continue;
    }
    if (opening.outcome != Outcome::opened) {
      return systemFailure("cannot read " + m_procRoot + "/" + std::to_string(processId));
    }
    const ProcessReference& process = *opening.reference;
    if (!process.isRunningUserProcess() || process.stat().startTime != stat->startTime) {
      continue;
    }
    if (!readFile(process.directory(), "status", buffer)) {
      if (hasEnded(errno) || (isHidden(errno) && processId != self)) {
        continue;
      }
      return systemFailure("cannot read " + m_procRoot + "/" + std::to_string(processId) +
                           "/status");
    }
    KnownProcess learnt{stat->startTime,   directoryInode,  executable,
                        stat->commandName, namesGeneration, std::nullopt};
    if (const auto userId = parseRealUserId(buffer);
        userId &&
        (*userId == m_userId || runsForUser(process, m_userId, ownUserNamespace, buffer))) {
      learnt.record = readProcessRecord(process, buffer, m_caches->programNames);
      if (!learnt.record) {
        continue;
      }
      const LaunchFacts facts = readLaunchFacts(process, buffer);
      learnt.record->desktopFile = facts.desktopFile;
      learnt.record->sandboxApplicationId = facts.sandboxApplicationId;
      records.push_back(*learnt.record);
    }
    known.insert_or_assign(processId, std::move(learnt));
  }
  m_caches->processes = std::move(known);
  m_caches->programNames.endListing();

  m_refresher->request();

  DesktopEntries& entries = m_caches->desktopEntries;
  entries.refresh();
  const DesktopEntryFinder finder{
      [&entries](std::string_view id) NO_THREAD_SAFETY_ANALYSIS { return entries.findById(id); },
      [&entries](std::string_view path)
          NO_THREAD_SAFETY_ANALYSIS { return entries.findByPath(path); },
      [&entries](std::string_view id)
          NO_THREAD_SAFETY_ANALYSIS { return entries.findSandboxEntry(id); }};
  return groupApplications(std::move(records), finder, m_grouping);
}

std::vector<ProcessIdentity> ProcRunningApplications::ownLineage() const {
  // Deeper than any real process tree; only a corrupt tree with a cycle gets there.
  constexpr std::size_t kMaxDepth = 4096;
  std::vector<ProcessIdentity> lineage;
  const FileDescriptor root(::open(m_procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    return lineage;
  }
  std::optional<std::int32_t> processId = selfId(root.get());
  std::string buffer;
  while (processId && *processId > 0 && lineage.size() < kMaxDepth) {
    const auto opening = ProcessReference::open(root.get(), *processId, buffer);
    if (!opening.reference) {
      break;
    }
    lineage.push_back(opening.reference->identity());
    processId = opening.reference->stat().parentId;
  }
  return lineage;
}

TerminationResult ProcRunningApplications::forceTerminate(const ApplicationInfo& application) {
  std::vector<ProcessIdentity> processes{{application.processId, application.startTime}};
  processes.insert(processes.end(), application.members.begin(), application.members.end());

  // Each pidfd holds whichever process had the id when it was opened. If the id still shows the
  // listed start time after that, the listed process had the id throughout, so the pidfd holds
  // it and no later reuse of the id can redirect the signal. All are checked before any is
  // signalled, so that the leader goes first. A main thread that has ended leaves the pidfd
  // reaching the threads that run on.
  bool refused = false;
  std::vector<FileDescriptor> checked;
  std::string buffer;
  const FileDescriptor root(::open(m_procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const ProcessIdentity& process : processes) {
    // kill(2) would read 0 and below as process groups or every process; a pidfd names one.
    if (process.processId <= 0) {
      continue;
    }
    FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, process.processId, 0)));
    if (!pidfd.valid()) {
      refused = refused || errno != ESRCH;
      continue;
    }
    const auto opening = ProcessReference::open(root.get(), process.processId, buffer);
    if (opening.reference && isRunning(opening.reference->stat()) &&
        opening.reference->identity() == process) {
      checked.push_back(std::move(pidfd));
    }
  }
  bool requested = false;
  for (const FileDescriptor& pidfd : checked) {
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0) {
      requested = true;
    } else {
      refused = refused || errno != ESRCH;
    }
  }
  if (refused) {
    return TerminationResult::refused;
  }
  return requested ? TerminationResult::requested : TerminationResult::gone;
}

}  // namespace proctor
