// One process's facts as /proc shows them, read through a reference that stays with the very
// process it was opened for.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/linux/applications/application_grouping.h"
#include "platform/linux/applications/file_reading.h"
#include "platform/running_applications.h"

namespace proctor {

// `text` as a whole decimal number; none when it holds anything else.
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
  std::uint64_t threadCount = 0;
  std::uint64_t startTime = 0;
};

// The fields of a /proc/PID/stat line that the listing uses; none when it is malformed.
std::optional<ProcessStat> parseStat(std::string_view text);
// The real user id of a /proc/PID/status text.
std::optional<std::uint32_t> parseRealUserId(std::string_view status);
// The path of the systemd hierarchy in the text of /proc/PID/cgroup: the unified one ("0::"),
// else the named v1 one.
std::string_view systemdCgroupPath(std::string_view cgroup);

// The failure of a read in a process's directory once the process has ended.
bool hasEnded(int error);
// The failure of a read in a process's directory that the agent may not look into (another
// user's process under hidepid, a process it may not trace).
bool isHidden(int error);

// A process's /proc directory, opened once. Every read goes through it: once the process has
// ended each fails, even if its id has been given to a new process.
class ProcessReference {
 public:
  enum class Outcome {
    opened,
    ended,   // no process has the id any more
    hidden,  // the agent may not look at it
    failed,  // anything else: errno tells
  };
  struct Opening;

  // Opens `processId` in the /proc root open as `rootFd` and reads its stat.
  static Opening open(int rootFd, std::int32_t processId, std::string& buffer);
  // Only the stat of `processId`, read without opening its directory: cheaper, but whatever is
  // read next may be of another process that got the id since.
  static std::pair<Outcome, std::optional<ProcessStat>> readStat(int rootFd,
                                                                 std::int32_t processId,
                                                                 std::string& buffer);

  ProcessReference(ProcessReference&&) noexcept = default;

  ProcessIdentity identity() const { return {m_processId, m_stat.startTime}; }
  const ProcessStat& stat() const { return m_stat; }
  int directory() const { return m_directory.get(); }
  // A process whose main thread has ended while others run on shows as a zombie; it is running
  // as long as any thread does. Kernel threads and zombies are not.
  bool isRunningUserProcess() const;

 private:
  ProcessReference(std::int32_t processId, FileDescriptor directory, ProcessStat stat)
      : m_processId(processId), m_directory(std::move(directory)), m_stat(std::move(stat)) {}

  std::int32_t m_processId;
  FileDescriptor m_directory;
  ProcessStat m_stat;
};

struct ProcessReference::Opening {
  Outcome outcome = Outcome::failed;
  std::optional<ProcessReference> reference;
};

// Whether `process` runs for the user `userId` whatever its own user id: its login user id is
// theirs (started through sudo -u, su, runuser), or it runs in a user namespace they own (a
// subordinate id of theirs). `ownUserNamespace` is the inode of the agent's own user namespace.
bool runsForUser(const ProcessReference& process,
                 std::uint32_t userId,
                 std::optional<ino_t> ownUserNamespace,
                 std::string& buffer);

// Whether `stat` is of a running process, a zombie leader with live threads included.
bool isRunning(const ProcessStat& stat);
// The same, and not a kernel thread.
bool isRunningUserProcess(const ProcessStat& stat);

// The names under which the program in a file is installed (by its build-id), for the file
// `name` relative to `directoryFd`; empty when it cannot be read or is installed nowhere.
class InstalledNamesLookup {
 public:
  virtual ~InstalledNamesLookup() = default;
  virtual std::vector<std::string> installedNamesOf(int directoryFd, const char* name) = 0;
};

// What the grouping needs of `process` beyond its stat: executable, script, cgroup. A process
// whose main thread has ended is read through one of its live threads. None when it has ended.
// The executable counts under its file name and its installed names; an interpreter (also a
// renamed copy, known by its installed names) under what it runs: the script's file name, the
// link's and its target's when the script is a link, the file an inherited descriptor or
// standard input holds.
std::optional<ProcessRecord> readProcessRecord(const ProcessReference& process,
                                               std::string& buffer,
                                               InstalledNamesLookup& installedNames);

// What a process was started with, which does not change while it runs the same executable.
struct LaunchFacts {
  std::optional<std::string> desktopFile;
  std::optional<std::string> sandboxApplicationId;
};
LaunchFacts readLaunchFacts(const ProcessReference& process, std::string& buffer);

}  // namespace proctor
