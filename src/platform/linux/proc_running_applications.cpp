#include "platform/linux/proc_running_applications.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <sys/syscall.h>
#include <utility>

namespace proctor {

namespace {

// The kernel's PF_KTHREAD flag in the flags field of /proc/PID/stat.
constexpr std::uint64_t kKernelThreadFlag = 0x00200000;
constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr std::size_t kUuidLength = 36;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
  }
  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }

 private:
  int m_fd;
};

bool readFile(int directoryFd, const char* name, std::string& contents) {
  contents.clear();
  const FileDescriptor file(::openat(directoryFd, name, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    return false;
  }
  std::array<char, 4096> chunk;
  for (;;) {
    const ssize_t count = ::read(file.get(), chunk.data(), chunk.size());
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return false;
    }
    if (count == 0) {
      return true;
    }
    contents.append(chunk.data(), static_cast<std::size_t>(count));
  }
}

bool readLink(int directoryFd, const char* name, std::string& target) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t count = ::readlinkat(directoryFd, name, buffer.data(), buffer.size());
    if (count < 0) {
      return false;
    }
    if (static_cast<std::size_t>(count) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(count));
      target = std::move(buffer);
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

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
  char state = 0;
  std::uint64_t flags = 0;
  std::uint64_t startTime = 0;
};

// The fields after the command name, which may itself hold spaces and parentheses: the name
// ends at the last ")".
std::optional<ProcessStat> parseStat(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  text.remove_prefix(close + 1);
  // Field 3 of the line (the state) is the first after the name.
  constexpr std::size_t kFirstField = 3;
  constexpr std::size_t kFlagsField = 9;
  constexpr std::size_t kStartTimeField = 22;
  ProcessStat stat;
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

int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Undoes systemd's unit-name escapes ("\x2d" for "-" and the like).
std::string unescapeUnitName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] == '\\' && index + 3 < text.size() && text[index + 1] == 'x' &&
        hexDigit(text[index + 2]) >= 0 && hexDigit(text[index + 3]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(text[index + 2]) * 16 + hexDigit(text[index + 3])));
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
    if (dash ? text[index] != '-' : hexDigit(text[index]) < 0) {
      return false;
    }
  }
  return true;
}

// "<launcher>-<id>" or "<id>", the launcher's dashes and the id's being escaped.
std::string idAfterOptionalLauncher(std::string_view text) {
  const auto parts = split(text, '-');
  if (parts.size() > 2 ||
      std::any_of(parts.begin(), parts.end(), [](std::string_view part) { return part.empty(); })) {
    return {};
  }
  return unescapeUnitName(parts.back());
}

// The application id of one unit name, or empty.
std::string applicationIdFromUnit(std::string_view unit) {
  std::string_view rest = unit;
  if (consumePrefix(rest, "app-")) {
    if (consumeSuffix(rest, ".scope")) {
      // app[-<launcher>]-<id>-<n>.scope
      const auto dash = rest.rfind('-');
      if (dash == std::string_view::npos || dash + 1 == rest.size()) {
        return {};
      }
      return idAfterOptionalLauncher(rest.substr(0, dash));
    }
    if (consumeSuffix(rest, ".service")) {
      // app[-<launcher>]-<id>[@<n>].service
      return idAfterOptionalLauncher(rest.substr(0, rest.find('@')));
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
    return unescapeUnitName(name) + "_" + unescapeUnitName(app);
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

bool isRunning(const ProcessStat& stat) {
  return stat.state != 'Z' && stat.state != 'X';
}

}  // namespace

std::string applicationIdFromCgroupPath(std::string_view path) {
  auto units = split(path, '/');
  for (auto unit = units.rbegin(); unit != units.rend(); ++unit) {
    if (std::string id = applicationIdFromUnit(*unit); !id.empty()) {
      return id;
    }
  }
  return {};
}

std::string fileUrl(std::string_view path) {
  constexpr std::string_view kKept = "-._~!$&'()*+,/:=@";
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  url.reserve(url.size() + path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKept.find(c) != std::string_view::npos) {
      url.push_back(c);
    } else {
      url.push_back('%');
      url.push_back(kHex[byte >> 4]);
      url.push_back(kHex[byte & 0xF]);
    }
  }
  return url;
}

ProcRunningApplications::ProcRunningApplications()
    : ProcRunningApplications("/proc", static_cast<std::uint32_t>(::getuid())) {}

ProcRunningApplications::ProcRunningApplications(std::string procRoot, std::uint32_t userId)
    : m_procRoot(std::move(procRoot)), m_userId(userId) {}

std::vector<ApplicationInfo> ProcRunningApplications::list() const {
  std::vector<ApplicationInfo> applications;
  const FileDescriptor root(::open(m_procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    return applications;
  }
  std::vector<std::int32_t> processIds;
  if (DIR* directory = ::fdopendir(::dup(root.get())); directory != nullptr) {
    while (const dirent* entry = ::readdir(directory)) {
      if (const auto processId = parseNumber<std::int32_t>(entry->d_name);
          processId && *processId > 0) {
        processIds.push_back(*processId);
      }
    }
    ::closedir(directory);
  }
  std::sort(processIds.begin(), processIds.end());

  std::string buffer;
  for (const std::int32_t processId : processIds) {
    // Every read goes through the process's directory: once the process has gone, each fails,
    // even if its id has been given to a new process.
    const FileDescriptor directory(::openat(root.get(), std::to_string(processId).c_str(),
                                            O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) {
      continue;
    }
    const auto stat = readStat(directory.get(), buffer);
    if (!stat || !isRunning(*stat) || (stat->flags & kKernelThreadFlag) != 0) {
      continue;
    }
    if (!readFile(directory.get(), "status", buffer)) {
      continue;
    }
    if (const auto userId = parseRealUserId(buffer); !userId || *userId != m_userId) {
      continue;
    }

    ApplicationInfo application;
    application.processId = processId;
    application.startTime = stat->startTime;
    std::string executable;
    if (readLink(directory.get(), "exe", executable)) {
      if (executable.ends_with(kDeletedSuffix)) {
        executable.resize(executable.size() - kDeletedSuffix.size());
      }
      if (!fileName(executable).empty()) {
        application.localizedName = std::string(fileName(executable));
        application.executableUrl = fileUrl(executable);
      }
    }
    if (!application.localizedName) {
      if (!readFile(directory.get(), "comm", buffer)) {
        continue;
      }
      if (buffer.ends_with('\n')) {
        buffer.pop_back();
      }
      application.localizedName = buffer;
    }
    if (readFile(directory.get(), "cgroup", buffer)) {
      if (std::string id = applicationIdFromCgroupPath(systemdCgroupPath(buffer)); !id.empty()) {
        application.bundleIdentifier = std::move(id);
      }
    }
    applications.push_back(std::move(application));
  }
  return applications;
}

TerminationResult ProcRunningApplications::forceTerminate(const ApplicationInfo& application) {
  // kill(2) would read 0 and below as process groups or every process; a pidfd names one.
  if (application.processId <= 0) {
    return TerminationResult::gone;
  }
  const FileDescriptor process(
      static_cast<int>(::syscall(SYS_pidfd_open, application.processId, 0)));
  if (!process.valid()) {
    return errno == ESRCH ? TerminationResult::gone : TerminationResult::refused;
  }
  // The pidfd holds whichever process had the id when it was opened. If the id still shows the
  // listed start time after that, the listed process had the id throughout, so the pidfd holds
  // it and no later reuse of the id can redirect the signal.
  const FileDescriptor directory(
      ::open((m_procRoot + "/" + std::to_string(application.processId)).c_str(),
             O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string buffer;
  const auto stat = directory.valid() ? readStat(directory.get(), buffer) : std::nullopt;
  if (!stat || !isRunning(*stat) || stat->startTime != application.startTime) {
    return TerminationResult::gone;
  }
  if (::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0) == 0) {
    return TerminationResult::requested;
  }
  return errno == ESRCH ? TerminationResult::gone : TerminationResult::refused;
}

}  // namespace proctor
