#include "platform/linux/proc_running_applications.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/file_paths.h"
#include "base/mutex.h"
#include "base/text.h"
#include "platform/linux/file_reading.h"
#include "platform/linux/interpreters.h"

namespace proctor {

namespace {

// The kernel's PF_KTHREAD flag in the flags field of /proc/PID/stat.
constexpr std::uint64_t kKernelThreadFlag = 0x00200000;
constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr std::size_t kUuidLength = 36;
// A sandbox's description is a few hundred bytes.
constexpr off_t kMaxSandboxInfoSize = off_t{64} * 1024;
constexpr std::string_view kLaunchedDesktopFile = "GIO_LAUNCHED_DESKTOP_FILE=";
constexpr std::string_view kLaunchedDesktopFilePid = "GIO_LAUNCHED_DESKTOP_FILE_PID=";

template <typename Number>
std::optional<Number> parseNumber(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

struct ProcessStat {
  std::string commandName;
  char state = 0;
  std::int32_t parentId = 0;
  std::uint64_t flags = 0;
  std::uint64_t startTime = 0;
};

// The command name sits in parentheses and may itself hold spaces and parentheses: it ends at
// the last ")".
std::optional<ProcessStat> parseStat(std::string_view text) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcessStat stat;
  stat.commandName = std::string(text.substr(open + 1, close - open - 1));
  text.remove_prefix(close + 1);
  // Field 3 of the line (the state) is the first after the name.
  constexpr std::size_t kFirstField = 3;
  constexpr std::size_t kParentField = 4;
  constexpr std::size_t kFlagsField = 9;
  constexpr std::size_t kStartTimeField = 22;
  std::size_t field = kFirstField;
  while (field <= kStartTimeField) {
    const auto begin = text.find_first_not_of(' ');
    if (begin == std::string_view::npos) {
      return std::nullopt;
    }
    text.remove_prefix(begin);
    const auto end = std::min(text.find_first_of(" \n"), text.size());
    const std::string_view value = text.substr(0, end);
    text.remove_prefix(end);
    if (field == kFirstField) {
      if (value.size() != 1) {
        return std::nullopt;
      }
      stat.state = value.front();
    } else if (field == kParentField) {
      const auto number = parseNumber<std::int32_t>(value);
      if (!number) {
        return std::nullopt;
      }
      stat.parentId = *number;
    } else if (field == kFlagsField || field == kStartTimeField) {
      const auto number = parseNumber<std::uint64_t>(value);
      if (!number) {
        return std::nullopt;
      }
      (field == kFlagsField ? stat.flags : stat.startTime) = *number;
    }
    ++field;
  }
  return stat;
}

std::optional<std::uint32_t> parseRealUserId(std::string_view status) {
  constexpr std::string_view kUidLine = "\nUid:";
  const auto line = status.find(kUidLine);
  if (line == std::string_view::npos) {
    return std::nullopt;
  }
  status.remove_prefix(line + kUidLine.size());
  const auto begin = status.find_first_not_of(" \t");
  if (begin == std::string_view::npos) {
    return std::nullopt;
  }
  status.remove_prefix(begin);
  return parseNumber<std::uint32_t>(status.substr(0, status.find_first_of(" \t\n")));
}

// Undoes systemd's unit-name escapes ("\x2d" for "-" and the like).
std::string unescapeUnitName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    const auto high = index + 3 < text.size() ? hexDigitValue(text[index + 2]) : std::nullopt;
    const auto low = index + 3 < text.size() ? hexDigitValue(text[index + 3]) : std::nullopt;
    if (high && low && text[index] == '\\' && text[index + 1] == 'x') {
      out.push_back(static_cast<char>(*high * 16 + *low));
      index += 3;
      continue;
    }
    out.push_back(text[index]);
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(at + 1);
  }
}

bool consumePrefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) {
    return false;
  }
  text.remove_prefix(prefix.size());
  return true;
}

bool consumeSuffix(std::string_view& text, std::string_view suffix) {
  if (!text.ends_with(suffix)) {
    return false;
  }
  text.remove_suffix(suffix.size());
  return true;
}

bool isUuid(std::string_view text) {
  if (text.size() != kUuidLength) {
    return false;
  }
  for (std::size_t index = 0; index < text.size(); ++index) {
    const bool dash = index == 8 || index == 13 || index == 18 || index == 23;
    if (dash ? text[index] != '-' : !hexDigitValue(text[index])) {
      return false;
    }
  }
  return true;
}

enum class UnitKind {
  none,
  launcher,  // a desktop launcher's unit: names the application, does not merge processes
  sandbox,   // a Flatpak or Snap scope: one application, whatever runs in it
};

struct Unit {
  UnitKind kind = UnitKind::none;
  std::string applicationId;
};

// "<launcher>-<id>" or "<id>", the launcher's dashes and the id's being escaped.
Unit idAfterOptionalLauncher(std::string_view text, bool scope) {
  const auto parts = split(text, '-');
  if (parts.size() > 2 ||
      std::any_of(parts.begin(), parts.end(), [](std::string_view part) { return part.empty(); })) {
    return {};
  }
  const bool flatpak = scope && parts.size() == 2 && parts.front() == "flatpak";
  return {flatpak ? UnitKind::sandbox : UnitKind::launcher, unescapeUnitName(parts.back())};
}

// The application unit of one unit name, if it is one.
Unit unitNamed(std::string_view unit) {
  std::string_view rest = unit;
  if (consumePrefix(rest, "app-")) {
    if (consumeSuffix(rest, ".scope")) {
      // app[-<launcher>]-<id>-<n>.scope
      const auto dash = rest.rfind('-');
      if (dash == std::string_view::npos || dash + 1 == rest.size()) {
        return {};
      }
      return idAfterOptionalLauncher(rest.substr(0, dash), true);
    }
    if (consumeSuffix(rest, ".service")) {
      // app[-<launcher>]-<id>[@<n>].service
      return idAfterOptionalLauncher(rest.substr(0, rest.find('@')), false);
    }
    return {};
  }
  if (consumePrefix(rest, "snap.") && consumeSuffix(rest, ".scope")) {
    // snap.<name>.<app>-<uuid>.scope; the desktop knows the application as <name>_<app>.
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos || dot == 0 || rest.size() < dot + 2 + kUuidLength + 1) {
      return {};
    }
    const std::string_view name = rest.substr(0, dot);
    std::string_view app = rest.substr(dot + 1);
    if (!isUuid(app.substr(app.size() - kUuidLength)) || app[app.size() - kUuidLength - 1] != '-') {
      return {};
    }
    app.remove_suffix(kUuidLength + 1);
    return {UnitKind::sandbox, unescapeUnitName(name) + "_" + unescapeUnitName(app)};
  }
  return {};
}

struct UnitInPath {
  Unit unit;
  // The cgroup path up to and including the unit: the same for every process of the unit.
  std::string_view path;
};

// The innermost unit of a cgroup path that names an application.
UnitInPath innermostApplicationUnit(std::string_view path) {
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (Unit unit = unitNamed(name); unit.kind != UnitKind::none) {
      return {std::move(unit), rest};
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
  }
  return {};
}

// The path of the systemd hierarchy: the unified one ("0::"), else the named v1 one.
std::string_view systemdCgroupPath(std::string_view cgroup) {
  std::string_view legacy;
  for (const std::string_view line : split(cgroup, '\n')) {
    if (line.starts_with("0::")) {
      return line.substr(3);
    }
    const auto firstColon = line.find(':');
    if (firstColon != std::string_view::npos &&
        line.substr(firstColon + 1).starts_with("name=systemd:")) {
      legacy = line.substr(firstColon + 1 + std::string_view("name=systemd:").size());
    }
  }
  return legacy;
}

std::string_view fileName(std::string_view path) {
  return path.substr(path.rfind('/') + 1);
}

std::optional<ProcessStat> readStat(int directoryFd, std::string& buffer) {
  if (!readFile(directoryFd, "stat", buffer)) {
    return std::nullopt;
  }
  return parseStat(buffer);
}

// The failure of a read in a process's directory once the process has ended.
bool hasEnded(int error) {
  return error == ENOENT || error == ESRCH;
}

bool isRunning(const ProcessStat& stat) {
  return stat.state != 'Z' && stat.state != 'X';
}

// The desktop file that GLib's launcher started this very process from: children inherit the
// variables, and only the process whose id they hold was launched by them.
std::optional<std::string> launchedDesktopFile(std::string_view environment,
                                               std::int32_t processId) {
  std::optional<std::string_view> file;
  std::optional<std::string_view> pid;
  for (const std::string_view entry : split(environment, '\0')) {
    if (entry.starts_with(kLaunchedDesktopFile)) {
      file = entry.substr(kLaunchedDesktopFile.size());
    } else if (entry.starts_with(kLaunchedDesktopFilePid)) {
      pid = entry.substr(kLaunchedDesktopFilePid.size());
    }
  }
  if (!file || file->empty() || !pid || parseNumber<std::int32_t>(*pid) != processId) {
    return std::nullopt;
  }
  return std::string(*file);
}

// The application id in a Flatpak sandbox's description ([Application] name=...).
std::optional<std::string> sandboxApplicationId(std::string_view info) {
  bool inApplication = false;
  for (std::string_view line : split(info, '\n')) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
      line.remove_suffix(1);
    }
    if (line.starts_with('[')) {
      inApplication = line == "[Application]";
    } else if (inApplication && line.starts_with("name=") && line.size() > 5) {
      return std::string(line.substr(5));
    }
  }
  return std::nullopt;
}

struct ExecutableFile {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const ExecutableFile&, const ExecutableFile&) = default;
};

// What a process was started with, which does not change while it runs the same executable:
// read once per process.
struct LaunchFacts {
  std::optional<std::string> desktopFile;
  std::optional<std::string> sandboxApplicationId;
};

using LaunchKey = std::tuple<std::int32_t, std::uint64_t, dev_t, ino_t>;

// One listed process and what the listing derives for it.
struct Process {
  std::int32_t processId = 0;
  std::int32_t parentId = 0;
  std::uint64_t startTime = 0;
  std::string commandName;
  std::string executablePath;  // empty when it cannot be read
  std::optional<ExecutableFile> executableFile;
  std::string cgroupPath;
  UnitInPath unit;  // views into cgroupPath
  const Interpreter* interpreter = nullptr;
  bool runsScript = false;
  // The script's or the executable's file name, else the command name.
  std::string ownName;
  LaunchFacts launch;

  // Filled by the naming pass.
  std::optional<DesktopEntry> entry;
  std::string name;
  // Filled by the grouping pass: the index of the application's leader.
  std::size_t leader = 0;
  std::optional<std::size_t> parent;
  std::vector<std::size_t> children;
};

bool sameExecutable(const Process& left, const Process& right) {
  if (left.executableFile && right.executableFile) {
    return *left.executableFile == *right.executableFile;
  }
  return left.commandName == right.commandName;
}

// Indices of `processes` with every parent before its children. A parent link that closes a
// cycle (ids read while a parent died and its id was reused) is dropped.
std::vector<std::size_t> topDownOrder(std::vector<Process>& processes) {
  std::vector<std::size_t> order;
  order.reserve(processes.size());
  std::vector<bool> placed(processes.size(), false);
  const auto placeTree = [&](std::size_t top) {
    std::size_t next = order.size();
    order.push_back(top);
    placed[top] = true;
    for (; next < order.size(); ++next) {
      for (const std::size_t child : processes[order[next]].children) {
        if (!placed[child]) {
          placed[child] = true;
          order.push_back(child);
        }
      }
    }
  };
  for (std::size_t index = 0; index < processes.size(); ++index) {
    if (!processes[index].parent) {
      placeTree(index);
    }
  }
  for (std::size_t index = 0; index < processes.size(); ++index) {
    if (!placed[index]) {
      auto& siblings = processes[*processes[index].parent].children;
      siblings.erase(std::find(siblings.begin(), siblings.end(), index));
      processes[index].parent.reset();
      placeTree(index);
    }
  }
  return order;
}

}  // namespace

struct ProcRunningApplications::Caches {
  explicit Caches(DesktopEntryLocations locations) : desktopEntries(std::move(locations)) {}

  Mutex mutex;
  DesktopEntries desktopEntries GUARDED_BY(mutex);
  std::map<LaunchKey, LaunchFacts> launchFacts GUARDED_BY(mutex);
};

std::string applicationIdFromCgroupPath(std::string_view path) {
  return innermostApplicationUnit(path).unit.applicationId;
}

std::string fileUrl(std::string_view path) {
  return "file://" + percentEncode(path, "!$&'()*+,/:=@");
}

ProcRunningApplications::ProcRunningApplications()
    : ProcRunningApplications("/proc",
                              static_cast<std::uint32_t>(::getuid()),
                              desktopEntryLocationsFromEnvironment()) {}

ProcRunningApplications::ProcRunningApplications(std::string procRoot,
                                                 std::uint32_t userId,
                                                 DesktopEntryLocations desktopEntries)
    : m_procRoot(std::move(procRoot)),
      m_userId(userId),
      m_caches(std::make_unique<Caches>(std::move(desktopEntries))) {}

ProcRunningApplications::~ProcRunningApplications() = default;

Result<std::vector<ApplicationInfo>> ProcRunningApplications::list() const {
  std::vector<ApplicationInfo> applications;
  const auto fail = [](const std::string& what) {
    return Failure{FailureKind::refused, what + ": " + std::system_category().message(errno)};
  };
  const FileDescriptor root(::open(m_procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    return fail("cannot open " + m_procRoot);
  }
  std::vector<std::int32_t> processIds;
  DIR* directory = ::fdopendir(::dup(root.get()));
  if (directory == nullptr) {
    return fail("cannot list " + m_procRoot);
  }
  errno = 0;
  while (const dirent* entry = ::readdir(directory)) {
    if (const auto processId = parseNumber<std::int32_t>(entry->d_name);
        processId && *processId > 0) {
      processIds.push_back(*processId);
    }
  }
  const int listingError = errno;
  ::closedir(directory);
  if (listingError != 0) {
    errno = listingError;
    return fail("cannot list " + m_procRoot);
  }
  std::sort(processIds.begin(), processIds.end());

  const MutexLock lock(m_caches->mutex);
  std::map<LaunchKey, LaunchFacts> launchFacts;
  std::vector<Process> processes;
  std::string buffer;
  for (const std::int32_t processId : processIds) {
    const std::string name = std::to_string(processId);
    // Every read goes through the process's directory: once the process has gone, each fails,
    // even if its id has been given to a new process. Only that failure is expected; any other
    // would leave a running process out of the list unseen.
    const FileDescriptor directory(
        ::openat(root.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) {
      if (hasEnded(errno)) {
        continue;
      }
      return fail("cannot open " + m_procRoot + "/" + name);
    }
    if (!readFile(directory.get(), "stat", buffer)) {
      if (hasEnded(errno)) {
        continue;
      }
      return fail("cannot read " + m_procRoot + "/" + name + "/stat");
    }
    auto stat = parseStat(buffer);
    if (!stat || !isRunning(*stat) || (stat->flags & kKernelThreadFlag) != 0) {
      continue;
    }
    if (!readFile(directory.get(), "status", buffer)) {
      if (hasEnded(errno)) {
        continue;
      }
      return fail("cannot read " + m_procRoot + "/" + name + "/status");
    }
    if (const auto userId = parseRealUserId(buffer); !userId || *userId != m_userId) {
      continue;
    }

    Process process;
    process.processId = processId;
    process.parentId = stat->parentId;
    process.startTime = stat->startTime;
    process.commandName = std::move(stat->commandName);
    // Unreadable (a process that is not dumpable) or gone: left empty.
    if (auto executable = linkTarget(directory.get(), "exe")) {
      process.executablePath = std::move(*executable);
      if (process.executablePath.ends_with(kDeletedSuffix)) {
        process.executablePath.resize(process.executablePath.size() - kDeletedSuffix.size());
      }
      struct stat file {};
      if (::fstatat(directory.get(), "exe", &file, 0) == 0) {
        process.executableFile = ExecutableFile{file.st_dev, file.st_ino};
      }
    }
    if (fileName(process.executablePath).empty()) {
      process.executablePath.clear();
      if (!readFile(directory.get(), "comm", buffer)) {
        continue;
      }
      if (buffer.ends_with('\n')) {
        buffer.pop_back();
      }
      process.commandName = buffer;
      process.ownName = buffer;
    } else {
      process.ownName = std::string(fileName(process.executablePath));
    }
    process.interpreter = findInterpreter(process.ownName);
    if (process.interpreter != nullptr && readFile(directory.get(), "cmdline", buffer)) {
      if (buffer.ends_with('\0')) {
        buffer.pop_back();
      }
      if (auto script = scriptName(*process.interpreter, split(buffer, '\0'))) {
        process.ownName = std::move(*script);
        process.runsScript = true;
      }
    }
    if (readFile(directory.get(), "cgroup", buffer)) {
      process.cgroupPath = std::string(systemdCgroupPath(buffer));
    }

    const ExecutableFile executable = process.executableFile.value_or(ExecutableFile{});
    const LaunchKey key{processId, process.startTime, executable.device, executable.inode};
    if (const auto known = m_caches->launchFacts.find(key); known != m_caches->launchFacts.end()) {
      process.launch = known->second;
    } else {
      // Of the environment only the launcher's two variables are kept.
      if (readFile(directory.get(), "environ", buffer)) {
        process.launch.desktopFile = launchedDesktopFile(buffer, processId);
      }
      if (readRegularFile(directory.get(), "root/.flatpak-info", buffer, kMaxSandboxInfoSize)) {
        process.launch.sandboxApplicationId = sandboxApplicationId(buffer);
      }
    }
    launchFacts.emplace(key, process.launch);
    processes.push_back(std::move(process));
  }
  m_caches->launchFacts = std::move(launchFacts);

  // Views into each process's own cgroup path, taken once the processes no longer move.
  std::unordered_map<std::int32_t, std::size_t> indexOf;
  for (std::size_t index = 0; index < processes.size(); ++index) {
    Process& process = processes[index];
    process.unit = innermostApplicationUnit(process.cgroupPath);
    indexOf.emplace(process.processId, index);
  }
  for (std::size_t index = 0; index < processes.size(); ++index) {
    if (const auto parent = indexOf.find(processes[index].parentId); parent != indexOf.end()) {
      processes[index].parent = parent->second;
      processes[parent->second].children.push_back(index);
    }
  }
  const std::vector<std::size_t> order = topDownOrder(processes);
  const auto inSameUnit = [&processes](std::size_t index, std::optional<std::size_t> other) {
    return other && processes[index].unit.unit.kind != UnitKind::none &&
           processes[*other].unit.path == processes[index].unit.path;
  };

  // The top-most process of each application unit: the earliest started of those whose parent
  // is outside the unit.
  std::unordered_map<std::string_view, std::size_t> unitTops;
  for (std::size_t index = 0; index < processes.size(); ++index) {
    const Process& process = processes[index];
    if (process.unit.unit.kind == UnitKind::none || inSameUnit(index, process.parent)) {
      continue;
    }
    auto [top, added] = unitTops.try_emplace(process.unit.path, index);
    if (!added && process.startTime < processes[top->second].startTime) {
      top->second = index;
    }
  }

  // Desktop entries: each is found for one process, from its unit, its sandbox or its launcher.
  DesktopEntries& entries = m_caches->desktopEntries;
  entries.refresh();
  std::unordered_map<std::size_t, DesktopEntry> entryFor;
  for (std::size_t index = 0; index < processes.size(); ++index) {
    const Process& process = processes[index];
    std::optional<DesktopEntry> entry;
    const auto top = unitTops.find(process.unit.path);
    if (top != unitTops.end() && top->second == index) {
      // A sandbox's own export names it; a per-user entry of its id does not.
      entry = process.unit.unit.kind == UnitKind::sandbox
                  ? entries.findSandboxEntry(process.unit.unit.applicationId)
                  : entries.findById(process.unit.unit.applicationId);
    }
    if (!entry && process.launch.sandboxApplicationId &&
        (!process.parent || processes[*process.parent].launch.sandboxApplicationId !=
                                process.launch.sandboxApplicationId)) {
      entry = entries.findSandboxEntry(*process.launch.sandboxApplicationId);
    }
    if (!entry && process.launch.desktopFile) {
      entry = entries.findByPath(*process.launch.desktopFile);
    }
    if (!entry) {
      continue;
    }
    // A wrapper running no script of its own ("sh -c '...; program'") hands the name on to the
    // one program it starts.
    std::size_t named = index;
    while (processes[named].interpreter != nullptr && isWrapper(*processes[named].interpreter) &&
           !processes[named].runsScript && processes[named].children.size() == 1) {
      named = processes[named].children.front();
    }
    entryFor.insert_or_assign(named, std::move(*entry));
  }

  // Names and applications from the top of each tree down: a helper takes its parent's name
  // before it is compared with it.
  std::unordered_map<std::string_view, std::size_t> unitLeaders;
  for (const std::size_t index : order) {
    Process& process = processes[index];
    const Process* parent = process.parent ? &processes[*process.parent] : nullptr;
    if (auto found = entryFor.find(index); found != entryFor.end()) {
      process.entry = std::move(found->second);
    } else if (parent != nullptr && parent->entry && sameExecutable(process, *parent)) {
      process.entry = parent->entry;
    }
    process.name = process.entry ? process.entry->name : process.ownName;

    if (process.unit.unit.kind == UnitKind::sandbox) {
      process.leader = unitTops.at(process.unit.path);
    } else if (parent != nullptr && sameExecutable(process, *parent) &&
               process.name == parent->name) {
      process.leader = parent->leader;
    } else {
      process.leader = index;
    }
  }
  std::unordered_map<std::size_t, std::size_t> applicationOf;
  for (std::size_t index = 0; index < processes.size(); ++index) {
    const Process& process = processes[index];
    if (process.leader != index) {
      continue;
    }
    ApplicationInfo application;
    application.processId = process.processId;
    application.startTime = process.startTime;
    application.localizedName = process.name;
    application.executableName = process.ownName;
    if (process.entry) {
      application.bundleIdentifier = process.entry->id;
    } else if (!process.unit.unit.applicationId.empty()) {
      application.bundleIdentifier = process.unit.unit.applicationId;
    }
    if (!process.executablePath.empty()) {
      application.executableUrl = fileUrl(process.executablePath);
    }
    applicationOf.emplace(index, applications.size());
    applications.push_back(std::move(application));
  }
  for (std::size_t index = 0; index < processes.size(); ++index) {
    const Process& process = processes[index];
    if (process.leader != index) {
      applications[applicationOf.at(process.leader)].members.push_back(
          {process.processId, process.startTime});
    }
  }
  return applications;
}

std::vector<ProcessIdentity> ProcRunningApplications::ownLineage() const {
  // Deeper than any real process tree; only a corrupt tree with a cycle gets there.
  constexpr std::size_t kMaxDepth = 4096;
  std::vector<ProcessIdentity> lineage;
  const FileDescriptor root(::open(m_procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto self = root.valid() ? linkTarget(root.get(), "self") : std::nullopt;
  if (!self) {
    return lineage;
  }
  auto processId = parseNumber<std::int32_t>(*self);
  std::string buffer;
  while (processId && *processId > 0 && lineage.size() < kMaxDepth) {
    const FileDescriptor directory(::openat(root.get(), std::to_string(*processId).c_str(),
                                            O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto stat = directory.valid() ? readStat(directory.get(), buffer) : std::nullopt;
    if (!stat) {
      break;
    }
    lineage.push_back({*processId, stat->startTime});
    processId = stat->parentId;
  }
  return lineage;
}

TerminationResult ProcRunningApplications::forceTerminate(const ApplicationInfo& application) {
  std::vector<ProcessIdentity> processes{{application.processId, application.startTime}};
  processes.insert(processes.end(), application.members.begin(), application.members.end());

  // Each pidfd holds whichever process had the id when it was opened. If the id still shows the
  // listed start time after that, the listed process had the id throughout, so the pidfd holds
  // it and no later reuse of the id can redirect the signal. All are checked before any is
  // signalled, so that the leader goes first.
  bool refused = false;
  std::vector<FileDescriptor> checked;
  std::string buffer;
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
    const FileDescriptor directory(
        ::open((m_procRoot + "/" + std::to_string(process.processId)).c_str(),
               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto stat = directory.valid() ? readStat(directory.get(), buffer) : std::nullopt;
    if (stat && isRunning(*stat) && stat->startTime == process.startTime) {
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
