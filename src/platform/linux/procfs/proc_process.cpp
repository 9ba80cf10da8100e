/*
 * Turns the texts and links under /proc/PID into facts about one process: whether it runs, for
 * whom, and under which names. ProcessReference::open pins the process's directory and its stat;
 * readProcessRecord, runsForUser and readLaunchFacts then read through that reference, so they
 * cannot slip over to another process that got the same id. The parse functions work on text alone
 * and answer none when it is malformed. The caller's `buffer` is scratch space that successive
 * reads overwrite, so a view into it has to be used up or copied before the next read.
 */
#include "platform/linux/procfs/proc_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "base/file_paths.h"
#include "base/text.h"
#include "platform/linux/applications/interpreters.h"

namespace proctor {

namespace {

// The kernel's PF_KTHREAD flag in the flags field of /proc/PID/stat.
constexpr std::uint64_t kKernelThreadFlag = 0x00200000;
// The kernel appends this to a /proc link's target once the file has been unlinked, as when an
// update replaces a program that is still running. It has to come off before the file name is
// taken.
constexpr std::string_view kDeletedSuffix = " (deleted)";
// A sandbox's description is a few hundred bytes.
constexpr off_t kMaxSandboxInfoSize = off_t{64} * 1024;
// The "=" is part of both prefixes. Without it this one would also match the _PID variable, and
// the order of the tests in launchedDesktopFile would matter.
constexpr std::string_view kLaunchedDesktopFile = "GIO_LAUNCHED_DESKTOP_FILE=";
constexpr std::string_view kLaunchedDesktopFilePid = "GIO_LAUNCHED_DESKTOP_FILE_PID=";

std::string_view fileName(std::string_view path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is the name. A
  // path that ends in a slash gives an empty name, which callers test for.
  return path.substr(path.rfind('/') + 1);
}

// The desktop file that GLib's launcher started this very process from: children inherit the
// variables, and only the process whose id they hold was launched by them.
std::optional<std::string> launchedDesktopFile(std::string_view environment,
                                               std::int32_t processId) {
  std::optional<std::string_view> file;
  std::optional<std::string_view> pid;
  // The two variables may come in either order, so both are collected before they are compared. If
  // one occurs twice, the last counts.
  for (const std::string_view entry : splitText(environment, '\0')) {
    if (entry.starts_with(kLaunchedDesktopFile)) {
      file = entry.substr(kLaunchedDesktopFile.size());
    } else if (entry.starts_with(kLaunchedDesktopFilePid)) {
      pid = entry.substr(kLaunchedDesktopFilePid.size());
    }
  }
  // An id that does not parse is an empty optional, which is unequal to any process id and so is
  // refused like a wrong one. A child of process 500 still carries PID=500, but its own id is,
  // say, 512, so it gets no desktop file.
  if (!file || file->empty() || !pid || parseNumber<std::int32_t>(*pid) != processId) {
    return std::nullopt;
  }
  return std::string(*file);
}

// The application id in a Flatpak sandbox's description ([Application] name=...).
std::optional<std::string> sandboxApplicationId(std::string_view info) {
  bool inApplication = false;
  for (std::string_view line : splitText(info, '\n')) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
      line.remove_suffix(1);
    }
    if (line.starts_with('[')) {
      // Any other section header switches this off again, so a name= key of a different section is
      // not taken.
      inApplication = line == "[Application]";
    } else if (inApplication && line.starts_with("name=") && line.size() > 5) {
      return std::string(line.substr(5));
    }
  }
  return std::nullopt;
}

// The directory that shows the process's memory: its own, or once its main thread has ended,
// that of a thread still running (a zombie main thread has no executable, command line nor
// environment any more).
FileDescriptor memoryDirectory(const ProcessReference& process) {
  // A duplicate, so that the caller owns what it gets in either case and the reference keeps its
  // own descriptor open.
  const auto own = [&process] { return FileDescriptor(::dup(process.directory())); };
  if (process.stat().state != 'Z') {
    return own();
  }
  const FileDescriptor tasks(
      ::openat(process.directory(), "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The DIR takes over the descriptor it is given and closedir closes it. It gets a duplicate
  // because `tasks` is still needed for the openat calls in the loop.
  DIR* listing = tasks.valid() ? ::fdopendir(::dup(tasks.get())) : nullptr;
  if (listing == nullptr) {
    return own();
  }
  std::string buffer;
  std::optional<FileDescriptor> live;
  while (const dirent* entry = ::readdir(listing)) {
    const auto thread = parseNumber<std::int32_t>(entry->d_name);
    // The main thread's id equals the process id. It is the zombie this search is meant to get
    // past.
    if (!thread || *thread == process.identity().processId) {
      continue;
    }
    FileDescriptor directory(
        ::openat(tasks.get(), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A thread may end between the directory listing and this read; it is then passed over and the
    // next one tried. If none is left, the process's own directory is returned.
    if (directory.valid() && readFile(directory.get(), "stat", buffer)) {
      if (const auto stat = parseStat(buffer); stat && stat->state != 'Z' && stat->state != 'X') {
        live.emplace(std::move(directory));
        break;
      }
    }
  }
  ::closedir(listing);
  return live ? std::move(*live) : own();
}

// The descriptor number of "/dev/fd/N", "/proc/self/fd/N", "/dev/stdin" and "-".
std::optional<int> descriptorNamed(std::string_view path) {
  if (path == "-" || path == "/dev/stdin") {
    return 0;
  }
  for (const std::string_view prefix : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"}) {
    if (path.starts_with(prefix)) {
      // "/dev/fd/63" gives 63. When the rest is not a whole number the result is none, and the
      // caller treats the argument as an ordinary path.
      return parseNumber<int>(path.substr(prefix.size()));
    }
  }
  return std::nullopt;
}

// The names of what an interpreter runs, the one it is given as first; none when it runs no
// file (code on its command line, a terminal as standard input).
std::optional<std::vector<std::string>> scriptNames(const Interpreter& interpreter,
                                                    const std::vector<std::string_view>& arguments,
                                                    int memoryDirectory,
                                                    InstalledNamesLookup& installedNames) {
  // Each path below that returns names returns at least one, and readProcessRecord relies on this
  // when it takes front().
  const auto argument = scriptArgument(interpreter, arguments);
  if (!argument) {
    return std::nullopt;
  }
  if (runsWindowsPrograms(interpreter)) {
    // Windows paths may use either separator: "C:\Tools\app.exe" gives "app.exe". The path is not
    // looked up, since it means nothing to the Linux file system.
    const auto slash = argument->find_last_of("/\\");
    return std::vector<std::string>{
        std::string(slash == std::string_view::npos ? *argument : argument->substr(slash + 1))};
  }
  // Read from a descriptor: named by the regular file it holds, if it holds one.
  if (const auto descriptor = descriptorNamed(*argument)) {
    const std::string link = "fd/" + std::to_string(*descriptor);
    struct stat file {};
    const auto target = linkTarget(memoryDirectory, link.c_str());
    if (!target || ::fstatat(memoryDirectory, link.c_str(), &file, 0) != 0 ||
        !S_ISREG(file.st_mode) || fileName(*target).empty()) {
      // With a pipe behind it, "-" gives no name, while "/dev/fd/63" is at least known as "63".
      // With a regular file redirected to standard input, "-" goes on below and gets that file's
      // name.
      return *argument == "-"
                 ? std::nullopt
                 : std::optional(std::vector<std::string>{std::string(fileName(*argument))});
    }
    std::string path = *target;
    if (path.ends_with(kDeletedSuffix)) {
      path.resize(path.size() - kDeletedSuffix.size());
    }
    std::vector<std::string> names{std::string(fileName(path))};
    if (runsPrograms(interpreter)) {
      for (std::string& name : installedNames.installedNamesOf(memoryDirectory, link.c_str())) {
        names.push_back(std::move(name));
      }
    }
    return names;
  }
  if (*argument == "-") {
    return std::nullopt;
  }
  std::vector<std::string> names{std::string(fileName(*argument))};
  // Relative to the process's working directory; a link counts under its target's name too.
  const std::string path = (argument->starts_with('/') ? "root" : "cwd/") + std::string(*argument);
  // O_PATH needs no read permission on the file and does not block on a FIFO. "/opt/x.py" becomes
  // "root/opt/x.py" and "x.py" becomes "cwd/x.py", so both are found from the process's own root
  // or working directory, not the agent's.
  const FileDescriptor file(::openat(memoryDirectory, path.c_str(), O_PATH | O_CLOEXEC));
  if (file.valid()) {
    // The agent's own descriptor link shows the path after symbolic links were followed. If "run"
    // links to "tool-2.py", the names are "run" and then "tool-2.py"; an equal name is not added
    // twice.
    const std::string self = "/proc/self/fd/" + std::to_string(file.get());
    if (const auto target = linkTarget(AT_FDCWD, self.c_str());
        target && !fileName(*target).empty() && fileName(*target) != names.front()) {
      names.emplace_back(fileName(*target));
    }
    // Only a program the loader runs has installed names; a script has no build-id to read.
    if (runsPrograms(interpreter)) {
      for (std::string& name : installedNames.installedNamesOf(memoryDirectory, path.c_str())) {
        names.push_back(std::move(name));
      }
    }
  }
  return names;
}

}  // namespace

// "12 (my (x) app) S 1 ..." gives the name "my (x) app", state S and parent 1. A line that stops
// before field 22, the start time, gives none, because a process cannot be identified without it.
std::optional<ProcessStat> parseStat(std::string_view text) {
  // The command name sits in parentheses and may itself hold spaces and parentheses: it ends at
  // the last ")".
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
  constexpr std::size_t kThreadCountField = 20;
  constexpr std::size_t kStartTimeField = 22;
  std::size_t field = kFirstField;
  while (field <= kStartTimeField) {
    const auto begin = text.find_first_not_of(' ');
    if (begin == std::string_view::npos) {
      return std::nullopt;
    }
    text.remove_prefix(begin);
    // find_first_of gives npos when the value runs to the end of the text; min turns that into the
    // remaining length, which remove_prefix requires.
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
    } else if (field == kFlagsField || field == kThreadCountField || field == kStartTimeField) {
      const auto number = parseNumber<std::uint64_t>(value);
      if (!number) {
        return std::nullopt;
      }
      (field == kFlagsField         ? stat.flags
       : field == kThreadCountField ? stat.threadCount
                                    : stat.startTime) = *number;
    }
    ++field;
  }
  return stat;
}

std::optional<std::uint32_t> parseRealUserId(std::string_view status) {
  // The leading newline ties the match to the start of a line. Of the ids that follow, the first
  // is the real one: "Uid: 1000 0 0 0" gives 1000, so a setuid program still counts for the user
  // who started it.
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

// The path of the systemd hierarchy: the unified one ("0::"), else the named v1 one.
std::string_view systemdCgroupPath(std::string_view cgroup) {
  // Kept until all lines are read, because a "0::" line may still follow and takes precedence.
  // "1:name=systemd:/user.slice/a" gives "/user.slice/a". The result points into `cgroup`, so it
  // must be copied before that text changes.
  std::string_view legacy;
  for (const std::string_view line : splitText(cgroup, '\n')) {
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

bool hasEnded(int error) {
  // ENOENT comes from looking up an id that is gone, ESRCH from reading in a directory that was
  // opened while the process still lived.
  return error == ENOENT || error == ESRCH;
}

bool isHidden(int error) {
  return error == EPERM || error == EACCES;
}

bool isRunning(const ProcessStat& stat) {
  if (stat.state == 'Z') {
    // The count includes the zombie main thread itself. State Z with 3 threads is still running; Z
    // with 1 has ended and only waits to be reaped.
    return stat.threadCount > 1;
  }
  return stat.state != 'X';
}

ProcessReference::Opening ProcessReference::open(int rootFd,
                                                 std::int32_t processId,
                                                 std::string& buffer) {
  const auto outcome = [](int error) {
    return hasEnded(error) ? Outcome::ended : isHidden(error) ? Outcome::hidden : Outcome::failed;
  };
  const std::string name = std::to_string(processId);
  // The directory is opened before stat is read, and stat is read through it. The start time
  // therefore belongs to the process this descriptor holds, which makes identity() reliable.
  FileDescriptor directory(::openat(rootFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) {
    return {outcome(errno), std::nullopt};
  }
  if (!readFile(directory.get(), "stat", buffer)) {
    return {outcome(errno), std::nullopt};
  }
  auto stat = parseStat(buffer);
  if (!stat) {
    // Only a process that is going away shows a line that cannot be read.
    return {Outcome::ended, std::nullopt};
  }
  return {Outcome::opened, ProcessReference(processId, std::move(directory), std::move(*stat))};
}

std::pair<ProcessReference::Outcome, std::optional<ProcessStat>>
ProcessReference::readStat(int rootFd, std::int32_t processId, std::string& buffer) {
  const std::string name = std::to_string(processId) + "/stat";
  // Looks the id up from the root on every call, so nothing ties this stat to a later read.
  // Compare start times before combining it with other facts.
  if (!readFile(rootFd, name.c_str(), buffer)) {
    const int error = errno;
    return {hasEnded(error)   ? Outcome::ended
            : isHidden(error) ? Outcome::hidden
                              : Outcome::failed,
            std::nullopt};
  }
  auto stat = parseStat(buffer);
  return {stat ? Outcome::opened : Outcome::ended, std::move(stat)};
}

bool ProcessReference::isRunningUserProcess() const {
  return proctor::isRunningUserProcess(m_stat);
}

bool isRunningUserProcess(const ProcessStat& stat) {
  return isRunning(stat) && (stat.flags & kKernelThreadFlag) == 0;
}

std::optional<ProcessRecord> readProcessRecord(const ProcessReference& process,
                                               std::string& buffer,
                                               InstalledNamesLookup& installedNames) {
  ProcessRecord record;
  record.processId = process.identity().processId;
  record.parentId = process.stat().parentId;
  record.startTime = process.stat().startTime;
  record.commandName = process.stat().commandName;
  // The executable, command line and script are read from here, but comm and cgroup from the
  // process's own directory, which still answers after the main thread has ended.
  const FileDescriptor memory = memoryDirectory(process);
  // Unreadable (a process that is not dumpable) or gone: left empty.
  if (auto executable = linkTarget(memory.get(), "exe")) {
    record.executablePath = std::move(*executable);
    if (record.executablePath.ends_with(kDeletedSuffix)) {
      record.executablePath.resize(record.executablePath.size() - kDeletedSuffix.size());
    }
    struct stat file {};
    // Follows the link to the file itself, so the device and inode are those of the program being
    // run, even if its path is gone or now names another file.
    if (::fstatat(memory.get(), "exe", &file, 0) == 0) {
      record.executableFile = ExecutableFile{file.st_dev, file.st_ino};
    }
  }
  const bool executableKnown = !fileName(record.executablePath).empty();
  if (!executableKnown) {
    record.executablePath.clear();
    // Taken instead of the name in stat, which may have changed since. A failure here is the only
    // way this function returns none; other unreadable facts just stay empty.
    if (!readFile(process.directory(), "comm", buffer)) {
      return std::nullopt;
    }
    if (buffer.ends_with('\n')) {
      buffer.pop_back();
    }
    record.commandName = buffer;
    record.ownName = buffer;
  } else {
    record.ownName = std::string(fileName(record.executablePath));
  }
  std::vector<std::string> executableNames = installedNames.installedNamesOf(memory.get(), "exe");
  // These are views into `buffer`, which must not be read into again until the script has been
  // worked out. The cgroup is read after that for this reason.
  std::vector<std::string_view> arguments;
  if (readFile(memory.get(), "cmdline", buffer)) {
    if (buffer.ends_with('\0')) {
      buffer.pop_back();
    }
    arguments = splitText(buffer, '\0');
  }
  // An executable that cannot be read (execute-only, or a program that made itself not
  // dumpable) is known by what started it too.
  if (!executableKnown && !arguments.empty()) {
    executableNames.emplace_back(fileName(arguments.front()));
  }
  // The executable's own name is tried first, then the others in order, and the first match stays.
  // This is how a renamed copy of an interpreter is still recognised by its installed name.
  const Interpreter* interpreter = findInterpreter(record.ownName);
  for (const std::string& name : executableNames) {
    if (interpreter == nullptr) {
      interpreter = findInterpreter(name);
    }
  }
  bool runsScript = false;
  if (interpreter != nullptr && !arguments.empty()) {
    auto script = scriptNames(*interpreter, arguments, memory.get(), installedNames);
    // The program the loader runs may be an interpreter in turn ("ld.so /usr/bin/python3 x.py").
    if (script && runsPrograms(*interpreter)) {
      const auto program = scriptArgument(*interpreter, arguments);
      // Compares addresses, not text: the program is a view of one of the arguments, and an
      // earlier argument with the same text must not be mistaken for it.
      const auto at = std::find_if(
          arguments.begin(), arguments.end(),
          [&](std::string_view argument) { return program && argument.data() == program->data(); });
      const Interpreter* inner = nullptr;
      for (const std::string& name : *script) {
        inner = inner != nullptr ? inner : findInterpreter(name);
      }
      if (inner != nullptr && at != arguments.end()) {
        const std::vector<std::string_view> innerArguments(at, arguments.end());
        if (auto innerScript = scriptNames(*inner, innerArguments, memory.get(), installedNames)) {
          // The inner interpreter's names are kept before `script` is overwritten. For "ld.so
          // /usr/bin/python3 x.py", "x.py" becomes the own name, while "ld.so" and "python3"
          // remain among the other names.
          executableNames.insert(executableNames.end(), script->begin(), script->end());
          script = std::move(innerScript);
          interpreter = inner;
        }
      }
    }
    if (script) {
      // The old own name goes to the front before it is replaced, so the process can still be
      // matched by its executable.
      executableNames.insert(executableNames.begin(), std::move(record.ownName));
      record.ownName = std::move(script->front());
      executableNames.insert(executableNames.end(), std::make_move_iterator(script->begin() + 1),
                             std::make_move_iterator(script->end()));
      runsScript = true;
    }
  }
  record.otherNames = std::move(executableNames);
  // Only a wrapper for which no script or program was found hands its name on; otherwise the
  // process already bears the name of what it runs.
  record.handsNameOn = interpreter != nullptr && isWrapper(*interpreter) && !runsScript;
  if (readFile(process.directory(), "cgroup", buffer)) {
    record.cgroupPath = std::string(systemdCgroupPath(buffer));
  }
  return record;
}

bool runsForUser(const ProcessReference& process,
                 std::uint32_t userId,
                 std::optional<ino_t> ownUserNamespace,
                 std::string& buffer) {
  // The login id is set at login and survives sudo and su. Where none was set it reads 4294967295,
  // which matches no ordinary user, and the namespaces decide.
  if (readFile(process.directory(), "loginuid", buffer)) {
    const std::string_view text = std::string_view(buffer).substr(0, buffer.find('\n'));
    if (parseNumber<std::uint32_t>(text) == userId) {
      return true;
    }
  }
  // Bounded: user namespaces nest 32 deep at most.
  constexpr int kMaxNesting = 33;
  std::optional<FileDescriptor> space;
  space.emplace(::openat(process.directory(), "ns/user", O_RDONLY | O_CLOEXEC));
  for (int depth = 0; space->valid() && depth < kMaxNesting; ++depth) {
    struct stat status {};
    // Reaching the agent's own namespace ends the walk with false: an owner found from there up
    // would say nothing about this process in particular. The same holds if the agent's own
    // namespace is unknown, as the walk would have no known end.
    if (::fstat(space->get(), &status) != 0 || !ownUserNamespace ||
        status.st_ino == *ownUserNamespace) {
      return false;
    }
    uid_t owner = 0;
    if (::ioctl(space->get(), NS_GET_OWNER_UID, &owner) == 0 && owner == userId) {
      return true;
    }
    // Fails once the parent lies outside the agent's namespace.
    const int parent = ::ioctl(space->get(), NS_GET_PARENT);
    // emplace destroys the child's descriptor, so the parent must be fetched before it. When there
    // is no parent to get, the -1 makes `space` invalid and ends the loop.
    space.emplace(parent);
  }
  return false;
}

LaunchFacts readLaunchFacts(const ProcessReference& process, std::string& buffer) {
  LaunchFacts facts;
  const FileDescriptor memory = memoryDirectory(process);
  // Of the environment only the launcher's two variables are kept.
  if (readFile(memory.get(), "environ", buffer)) {
    // The result is a copy, so the next read may overwrite `buffer`.
    facts.desktopFile = launchedDesktopFile(buffer, process.identity().processId);
  }
  // Looked up under the process's own root, where a sandbox has its description. If there is none,
  // the id stays empty.
  if (readRegularFile(memory.get(), "root/.flatpak-info", buffer, kMaxSandboxInfoSize)) {
    facts.sandboxApplicationId = sandboxApplicationId(buffer);
  }
  return facts;
}

}  // namespace proctor
