#include "platform/linux/procfs/proc_running_applications.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <linux/magic.h>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <system_error>
#include <utility>

#include "base/file_descriptor.h"
#include "base/file_identity.h"
#include "base/file_paths.h"
#include "base/mutex.h"
#include "base/output.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "platform/linux/applications/application_grouping.h"
#include "platform/linux/applications/installed_names.h"
#include "platform/linux/procfs/proc_process.h"

namespace proctor {

namespace {

using Clock = std::chrono::steady_clock;

// A process's directory as the listing of the /proc root shows it. On procfs each process's
// directory gets an inode number of its own when the process is first looked up, which stays
// while it runs and is never handed to the next process with the same id (the kernel drops a
// process's directories when it is reaped): the same number is the same process.
struct ListedProcess {
  std::int32_t processId = 0;
  ino_t directoryInode = 0;
};

// What changes whenever a process runs a program anew (execve), even the same executable again:
// the executable's identity and the command line. The command line is read only for the user's
// processes whose names depend on it: the same executable run anew with another command line
// gives any other program the same names.
struct ProgramRun {
  std::optional<FileIdentity> executable;
  std::string commandLine;

  friend bool operator==(const ProgramRun&, const ProgramRun&) = default;
};

// What the listing learnt of one process (its record, or that it is not the user's), and what
// it was learnt under.
struct KnownProcess {
  std::uint64_t startTime = 0;
  ino_t directoryInode = 0;
  ProgramRun run;
  std::string commandName;
  std::uint64_t namesGeneration = 0;
  std::optional<ProcessRecord> record;
  // Until when the process stays named from /proc alone, its files not having answered.
  std::optional<Clock::time_point> partialUntil;
};

// The /proc root as one listing sees it.
struct ProcView {
  explicit ProcView(FileDescriptor rootDirectory) : root(std::move(rootDirectory)) {}

  FileDescriptor root;
  // Ascending by id.
  std::vector<ListedProcess> listed;
  std::optional<std::int32_t> self;
  std::optional<ino_t> ownUserNamespace;
  // On procfs; a tree that stands in for /proc in tests is not, and its inodes tell nothing.
  bool directoriesTellProcessesApart = false;
  // The start time (clock ticks since boot) after which a process counts as just started.
  std::optional<std::uint64_t> youngSince;

  // The inode of process `processId`'s directory in this listing; 0 when not listed.
  ino_t directoryInodeOf(std::int32_t processId) const {
    const auto found = std::lower_bound(
        listed.begin(), listed.end(), processId,
        [](const ListedProcess& process, std::int32_t id) { return process.processId < id; });
    return found != listed.end() && found->processId == processId ? found->directoryInode : 0;
  }
};

Failure systemFailure(const std::string& what, int error) {
  return Failure{FailureKind::refused, what + ": " + std::system_category().message(error)};
}

// The ids in the /proc root open as `rootFd`, ascending.
Result<std::vector<ListedProcess>> listProcesses(int rootFd, const std::string& rootPath) {
  DIR* directory = ::fdopendir(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  if (directory == nullptr) {
    return systemFailure("cannot list " + rootPath, errno);
  }
  std::vector<ListedProcess> ids;
  errno = 0;
  while (const dirent* entry = ::readdir(directory)) {
    if (const auto processId = parseNumber<std::int32_t>(entry->d_name);
        processId && *processId > 0) {
      ids.push_back({*processId, entry->d_ino > 1 ? entry->d_ino : 0});
    }
  }
  const int listingError = errno;
  ::closedir(directory);
  if (listingError != 0) {
    return systemFailure("cannot list " + rootPath, listingError);
  }
  std::sort(ids.begin(), ids.end(), [](const ListedProcess& left, const ListedProcess& right) {
    return left.processId < right.processId;
  });
  return ids;
}

// The process id that `root`/self names; none in a tree without that link.
std::optional<std::int32_t> selfId(int rootFd) {
  const auto self = linkTarget(rootFd, "self");
  return self ? parseNumber<std::int32_t>(*self) : std::nullopt;
}

std::optional<std::uint64_t> youngProcessesStartedAfter(int rootFd) {
  constexpr double kYoungSeconds = 60;
  std::string uptime;
  if (readKernelFile(rootFd, "uptime", uptime) != 0) {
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

Result<ProcView> viewOf(const std::string& rootPath) {
  ProcView view(FileDescriptor(::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!view.root.valid()) {
    return systemFailure("cannot open " + rootPath, errno);
  }
  auto listed = listProcesses(view.root.get(), rootPath);
  if (!listed) {
    return listed.failure();
  }
  view.listed = std::move(listed.value());
  view.self = selfId(view.root.get());
  if (const auto userNamespace = fileIdentityAt(view.root.get(), "self/ns/user")) {
    view.ownUserNamespace = userNamespace->inode;
  }
  struct statfs fileSystem {};
  view.directoriesTellProcessesApart =
      ::fstatfs(view.root.get(), &fileSystem) == 0 && fileSystem.f_type == PROC_SUPER_MAGIC;
  view.youngSince = youngProcessesStartedAfter(view.root.get());
  return view;
}

// The program process `processId` runs now; the command line only when `withCommandLine`.
ProgramRun programRunOf(int rootFd,
                        std::int32_t processId,
                        bool withCommandLine,
                        std::string& buffer) {
  const std::string directory = std::to_string(processId);
  ProgramRun run{fileIdentityAt(rootFd, (directory + "/exe").c_str()), {}};
  if (withCommandLine && readKernelFile(rootFd, (directory + "/cmdline").c_str(), buffer) == 0) {
    run.commandLine = buffer;
  }
  return run;
}

// The one rule for a process that cannot be read: only one that has ended, or one the agent may
// not look at (not the user's, so not the candidate's), is passed over; any other failure would
// leave a running process out of the list unseen. The agent's own process must always be read.
enum class Unreadable { skip, fail };
Unreadable whenUnreadable(ProcessReference::Outcome outcome, bool isSelf) {
  using Outcome = ProcessReference::Outcome;
  return outcome == Outcome::ended || (outcome == Outcome::hidden && !isSelf) ? Unreadable::skip
                                                                              : Unreadable::fail;
}
ProcessReference::Outcome outcomeOf(int error) {
  using Outcome = ProcessReference::Outcome;
  return hasEnded(error) ? Outcome::ended : isHidden(error) ? Outcome::hidden : Outcome::failed;
}

// What the last listing learnt, and what this one learns. A process's facts hold while it is the
// same process (its directory listed again under the same inode, or the same start time), runs
// the same program (ProgramRun), the installed names are the same, and, for a record, its parent
// is listed again (a parent id changes only when the parent ends).
class ProcessCache {
 public:
  void begin(const ProcView& view, std::uint64_t namesGeneration) {
    m_last = std::move(m_now);
    m_now.clear();
    m_view = &view;
    m_namesGeneration = namesGeneration;
    m_listedAt = Clock::now();
  }

  // What the last listing learnt of `processId`, whatever it is worth now; null when nothing.
  const KnownProcess* last(std::int32_t processId) const {
    const auto found = m_last.find(processId);
    return found == m_last.end() ? nullptr : &found->second;
  }

  bool sameProcessListedAgain(std::int32_t processId) const {
    const KnownProcess* known = last(processId);
    return m_view->directoriesTellProcessesApart && known != nullptr &&
           known->directoryInode != 0 &&
           known->directoryInode == m_view->directoryInodeOf(processId);
  }

  bool sameNames(const KnownProcess& known) const {
    return known.namesGeneration == m_namesGeneration &&
           (!known.partialUntil || m_listedAt < *known.partialUntil);
  }

  bool parentHolds(const KnownProcess& known) const {
    return !known.record || known.record->parentId == 0 ||
           sameProcessListedAgain(known.record->parentId);
  }

  // A process whose executable cannot be seen is named by its command name, which may change
  // any time: it is read anew.
  static bool namedByWhatLasts(const KnownProcess& known) {
    return !known.record || known.run.executable.has_value();
  }

  // Carries the last listing's facts of `processId` over into this one.
  KnownProcess& carryOver(std::int32_t processId) {
    // The inodes stay readable in `m_last` for the parent checks of later processes.
    return m_now.insert_or_assign(processId, std::move(m_last.at(processId))).first->second;
  }

  void learn(std::int32_t processId, KnownProcess known) {
    m_now.insert_or_assign(processId, std::move(known));
  }

  std::uint64_t namesGeneration() const { return m_namesGeneration; }

  // A listing that fails starts the next one from nothing.
  void forget() { m_now.clear(); }

 private:
  std::map<std::int32_t, KnownProcess> m_last;
  std::map<std::int32_t, KnownProcess> m_now;
  const ProcView* m_view = nullptr;
  std::uint64_t m_namesGeneration = 0;
  Clock::time_point m_listedAt;
};

std::string searchPath() {
  const char* path = ::getenv("PATH");
  return path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
}

// A quote of a name the candidate chose, for a log line.
std::string quotedName(std::string_view name) {
  constexpr std::size_t kMaxNameBytes = 256;
  std::string quoted;
  quoted.append("\"").append(name.substr(0, kMaxNameBytes)).append("\"");
  return quoted;
}

}  // namespace

// A process whose program could not be read: named in a warn line.
struct UnreadableProgram {
  ProcessIdentity process;
  std::string commandName;
  std::string firstArgument;
};

// What the listing keeps from one listing to the next, and the steps of a listing.
struct ProcRunningApplications::Caches {
  Caches(std::string root,
         std::uint32_t user,
         DesktopEntryLocations locations,
         std::shared_ptr<InstalledNames> index,
         ProgramFilePatience patience)
      : procRoot(std::move(root)),
        userId(user),
        desktopEntries(std::move(locations)),
        installedNames(std::move(index)),
        programFiles(installedNames, patience) {}

  // The record of `processId` (none: not the user's, or passed over), from the last listing
  // where that still holds.
  Result<std::optional<ProcessRecord>> listProcess(const ProcView& view,
                                                   std::int32_t processId,
                                                   ino_t directoryInode,
                                                   std::string& buffer) REQUIRES(mutex);
  // The same, read anew.
  Result<std::optional<ProcessRecord>> learnProcess(const ProcView& view,
                                                    std::int32_t processId,
                                                    ino_t directoryInode,
                                                    const ProcessStat& stat,
                                                    std::string& buffer) REQUIRES(mutex);
  // The record of a process known from the last listing, its unit read again while young.
  static std::optional<ProcessRecord> recordOf(const ProcView& view,
                                               KnownProcess& known,
                                               std::string& buffer);
  Result<std::optional<ProcessRecord>> failOrSkip(ProcessReference::Outcome outcome,
                                                  bool isSelf,
                                                  std::int32_t processId) const;
  std::vector<ApplicationInfo> nameAndGroup(std::vector<ProcessRecord> records,
                                            const GroupingOptions& grouping) REQUIRES(mutex);
  // One warn line for each application not yet told of that has a process whose program could
  // not be read.
  void tellUnreadablePrograms(const std::vector<ApplicationInfo>& applications,
                              const std::vector<UnreadableProgram>& unreadable) REQUIRES(mutex);

  const std::string procRoot;
  const std::uint32_t userId;
  Mutex mutex;
  DesktopEntries desktopEntries GUARDED_BY(mutex);
  ProcessCache processes GUARDED_BY(mutex);
  const std::shared_ptr<InstalledNames> installedNames;
  ProgramFileReader programFiles GUARDED_BY(mutex);
  // The applications (their leaders) already named in such a warn line.
  std::set<std::pair<std::int32_t, std::uint64_t>> toldUnreadable GUARDED_BY(mutex);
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
                                                 std::vector<std::string> commandDirectories,
                                                 ProgramFilePatience patience)
    : m_procRoot(std::move(procRoot)),
      m_userId(userId),
      m_grouping{std::move(commandDirectories)},
      m_caches(std::make_unique<Caches>(
          m_procRoot,
          userId,
          std::move(desktopEntries),
          installedNames ? std::move(installedNames)
                         : std::make_shared<InstalledNames>(std::vector<ProgramDirectory>{}),
          patience)),
      m_refresher(std::make_unique<InstalledNamesRefresher>(*m_caches->installedNames)) {}

ProcRunningApplications::~ProcRunningApplications() = default;

Result<std::vector<ApplicationInfo>> ProcRunningApplications::list() const {
  const Result<ProcView> view = viewOf(m_procRoot);
  if (!view) {
    return view.failure();
  }
  Caches& caches = *m_caches;
  const MutexLock lock(caches.mutex);
  caches.processes.begin(view.value(), caches.installedNames->generation());
  std::vector<ProcessRecord> records;
  std::vector<UnreadableProgram> unreadable;
  std::string buffer;
  for (const auto [processId, directoryInode] : view->listed) {
    auto record = caches.listProcess(view.value(), processId, directoryInode, buffer);
    if (!record) {
      caches.processes.forget();
      return record.failure();
    }
    if (record.value()) {
      // A process whose parent lies outside the agent's view (the init of its namespace, one
      // entered from outside) was not started by the candidate.
      if (record.value()->executableUnreadable && record.value()->parentId != 0) {
        unreadable.push_back(
            UnreadableProgram{ProcessIdentity{processId, record.value()->startTime},
                              record.value()->commandName, record.value()->firstArgument});
      }
      records.push_back(std::move(*record.value()));
    }
  }
  caches.programFiles.endListing();
  m_refresher->request();
  std::vector<ApplicationInfo> applications = caches.nameAndGroup(std::move(records), m_grouping);
  caches.tellUnreadablePrograms(applications, unreadable);
  return applications;
}

Result<std::optional<ProcessRecord>> ProcRunningApplications::Caches::listProcess(
    const ProcView& view,
    std::int32_t processId,
    ino_t directoryInode,
    std::string& buffer) {
  ProcessCache& cache = processes;
  const int root = view.root.get();
  const bool isSelf = processId == view.self;
  const KnownProcess* last = cache.last(processId);
  // Known without reading its stat line: listed again as the same process, running the same
  // program under the same names. The command line is read only where the names depend on it.
  const bool byCommandLine = last != nullptr && last->record && last->record->namedFromCommandLine;
  const ProgramRun run = programRunOf(root, processId, byCommandLine, buffer);
  if (last != nullptr && cache.sameProcessListedAgain(processId) && last->run == run &&
      cache.sameNames(*last) && ProcessCache::namedByWhatLasts(*last) && cache.parentHolds(*last)) {
    KnownProcess& known = cache.carryOver(processId);
    return recordOf(view, known, buffer);
  }
  const auto [outcome, stat] = ProcessReference::readStat(root, processId, buffer);
  if (outcome != ProcessReference::Outcome::opened) {
    return failOrSkip(outcome, isSelf, processId);
  }
  if (!isRunningUserProcess(*stat)) {
    // A kernel thread stays one, and an ended process never runs again.
    cache.learn(processId, KnownProcess{stat->startTime, directoryInode, run, stat->commandName,
                                        cache.namesGeneration(), std::nullopt, std::nullopt});
    return std::optional<ProcessRecord>();
  }
  // The same process (same start time) running the same program under the same command name.
  if (last != nullptr && last->startTime == stat->startTime && last->run == run &&
      last->commandName == stat->commandName && cache.sameNames(*last)) {
    KnownProcess& known = cache.carryOver(processId);
    known.directoryInode = directoryInode;
    if (known.record) {
      known.record->parentId = stat->parentId;
    }
    return recordOf(view, known, buffer);
  }
  return learnProcess(view, processId, directoryInode, *stat, buffer);
}

Result<std::optional<ProcessRecord>> ProcRunningApplications::Caches::learnProcess(
    const ProcView& view,
    std::int32_t processId,
    ino_t directoryInode,
    const ProcessStat& stat,
    std::string& buffer) {
  ProcessCache& cache = processes;
  const bool isSelf = processId == view.self;
  // Read anew through the process's directory, once it is known to hold the same process.
  auto opening = ProcessReference::open(view.root.get(), processId, buffer);
  if (opening.outcome != ProcessReference::Outcome::opened) {
    return failOrSkip(opening.outcome, isSelf, processId);
  }
  const ProcessReference& process = *opening.reference;
  if (!process.isRunningUserProcess() || process.stat().startTime != stat.startTime) {
    return std::optional<ProcessRecord>();
  }
  if (const int error = readKernelFile(process.directory(), "status", buffer); error != 0) {
    return failOrSkip(outcomeOf(error), isSelf, processId);
  }
  KnownProcess learnt;
  learnt.startTime = stat.startTime;
  learnt.directoryInode = directoryInode;
  learnt.commandName = stat.commandName;
  learnt.namesGeneration = cache.namesGeneration();
  const auto userId = parseRealUserId(buffer);
  const bool usersProcess =
      userId && (*userId == this->userId ||
                 runsForUser(process, this->userId, view.ownUserNamespace, buffer));
  // Read before the record: an exec between the two is seen by the next listing.
  learnt.run = programRunOf(view.root.get(), processId, usersProcess, buffer);
  if (usersProcess) {
    const std::optional<FileIdentity> executable = learnt.run.executable;
    ProgramFileReader::Reading reading = programFiles.read(process, executable);
    if (!reading.record) {
      return std::optional<ProcessRecord>();
    }
    learnt.record = std::move(reading.record);
    if (!learnt.record->namedFromCommandLine) {
      learnt.run.commandLine.clear();
    }
    learnt.record->desktopFile = std::move(reading.launch.desktopFile);
    learnt.record->sandboxApplicationId = std::move(reading.launch.sandboxApplicationId);
    learnt.partialUntil = reading.partialUntil;
  }
  std::optional<ProcessRecord> record = learnt.record;
  cache.learn(processId, std::move(learnt));
  return record;
}

std::optional<ProcessRecord> ProcRunningApplications::Caches::recordOf(const ProcView& view,
                                                                       KnownProcess& known,
                                                                       std::string& buffer) {
  if (!known.record) {
    return std::nullopt;
  }
  // A launcher moves what it starts into a unit of its own just after the start.
  const std::string cgroup = std::to_string(known.record->processId) + "/cgroup";
  if (view.youngSince && known.startTime >= *view.youngSince &&
      readKernelFile(view.root.get(), cgroup.c_str(), buffer) == 0) {
    known.record->cgroupPath = std::string(systemdCgroupPath(buffer));
  }
  return known.record;
}

Result<std::optional<ProcessRecord>> ProcRunningApplications::Caches::failOrSkip(
    ProcessReference::Outcome outcome,
    bool isSelf,
    std::int32_t processId) const {
  if (whenUnreadable(outcome, isSelf) == Unreadable::skip) {
    return std::optional<ProcessRecord>();
  }
  return Failure{FailureKind::refused, "cannot read " + procRoot + "/" + std::to_string(processId)};
}

std::vector<ApplicationInfo> ProcRunningApplications::Caches::nameAndGroup(
    std::vector<ProcessRecord> records,
    const GroupingOptions& grouping) {
  DesktopEntries& entries = desktopEntries;
  entries.refresh();
  const DesktopEntryFinder finder{
      [&entries](std::string_view id) NO_THREAD_SAFETY_ANALYSIS { return entries.findById(id); },
      [&entries](std::string_view path)
          NO_THREAD_SAFETY_ANALYSIS { return entries.findByPath(path); },
      [&entries](std::string_view id)
          NO_THREAD_SAFETY_ANALYSIS { return entries.findSandboxEntry(id); }};
  return groupApplications(std::move(records), finder, grouping);
}

void ProcRunningApplications::Caches::tellUnreadablePrograms(
    const std::vector<ApplicationInfo>& applications,
    const std::vector<UnreadableProgram>& unreadable) {
  std::set<std::pair<std::int32_t, std::uint64_t>> stillRunning;
  for (const ApplicationInfo& application : applications) {
    const std::pair leader{application.processId, application.startTime};
    std::string processes;
    for (const UnreadableProgram& program : unreadable) {
      if (program.process != ProcessIdentity{application.processId, application.startTime} &&
          std::find(application.members.begin(), application.members.end(), program.process) ==
              application.members.end()) {
        continue;
      }
      processes.append(processes.empty() ? "" : ", ")
          .append("pid ")
          .append(std::to_string(program.process.processId))
          .append(" comm ")
          .append(quotedName(program.commandName))
          .append(" argv[0] ")
          .append(quotedName(program.firstArgument));
    }
    if (processes.empty()) {
      continue;
    }
    stillRunning.insert(leader);
    if (toldUnreadable.contains(leader)) {
      continue;
    }
    sendLog("Cannot read the program of application " +
                quotedName(application.localizedName.value_or("")) +
                ", which is named only by what started it: " + processes,
            LogLevel::warn);
  }
  toldUnreadable = std::move(stillRunning);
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
