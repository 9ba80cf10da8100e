/*
 * Reads one process's record and launch facts on a worker with a time limit, so that a file that
 * does not answer holds up the caller for a bounded time. When the worker is given up, none can be
 * had, or the executable's device stalled recently, the process is read again from /proc alone and
 * the reading carries a time in `partialUntil`. Build ids found on the way are cached by file
 * identity and turned into installed names; the cache and each task are shared with the worker,
 * which may still run after its reader has moved on.
 */
#include "platform/linux/procfs/program_files.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <sys/sysmacros.h>
#include <utility>

#include "base/file_descriptor.h"
#include "base/output.h"

namespace proctor {

namespace {

using Clock = std::chrono::steady_clock;

// Where a worker is, so that the device that held it can be told when it is given up.
enum class Stage { proc, executable, otherFiles };

// The lookup the worker reads through: notes when it is at the executable.
class StageNotingLookup final : public InstalledNamesLookup {
 public:
  StageNotingLookup(InstalledNamesLookup& inner, std::atomic<Stage>& stage)
      : m_inner(inner), m_stage(stage) {}

  Result<std::vector<std::string>> installedNamesOf(int directoryFd, const char* name) override {
    const bool executable = std::string_view(name) == "exe";
    // Set before the inner call, which may block, and set back after it, so that a later stall is
    // not blamed on the executable's device.
    m_stage.store(executable ? Stage::executable : Stage::otherFiles);
    Result<std::vector<std::string>> names = m_inner.installedNamesOf(directoryFd, name);
    m_stage.store(Stage::otherFiles);
    return names;
  }

 private:
  InstalledNamesLookup& m_inner;
  std::atomic<Stage>& m_stage;
};

// What one worker task reads, and what it found; shared with the task, which may outlive the
// listing that started it.
struct Task {
  Task(ProcessReference reference, std::shared_ptr<BuildIdCache> ids)
      : process(std::move(reference)), buildIds(std::move(ids)) {}

  const ProcessReference process;
  const std::shared_ptr<BuildIdCache> buildIds;
  std::atomic<Stage> stage{Stage::proc};
  // Written by the worker without a lock: the reader takes `record` and `launch` only once the
  // work is done, and after giving up looks at no more than the atomic `stage` and the constant
  // `process`.
  std::optional<ProcessRecord> record;
  LaunchFacts launch;
};

std::string deviceText(dev_t device) {
  return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

std::string processText(const ProcessReference& process) {
  return std::to_string(process.identity().processId) + " (" + process.stat().commandName + ")";
}

}  // namespace

Result<std::vector<std::string>> BuildIdCache::installedNamesOf(int directoryFd, const char* name) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the regular-file check
  // comes only after it.
  const FileDescriptor file(
      ::openat(directoryFd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) {
    if (isHidden(errno)) {
      return Failure{FailureKind::refused, "may not be read"};
    }
    return std::vector<std::string>{};
  }
  const auto identity = fileIdentityAt(file.get(), "");
  if (!identity || !S_ISREG(identity->mode)) {
    return std::vector<std::string>{};
  }
  std::optional<std::string> buildId;
  // Separate from `buildId`, because a file without a build id is cached too, as an empty
  // optional, and need not be read again.
  bool known = false;
  {
    const MutexLock lock(m_mutex);
    if (const auto found = m_current.find(*identity); found != m_current.end()) {
      buildId = found->second;
      known = true;
    } else if (const auto previous = m_previous.find(*identity); previous != m_previous.end()) {
      buildId = previous->second;
      known = true;
      // Carried into the current generation, or the next endListing would drop an entry still in
      // use.
      m_current.insert_or_assign(*identity, buildId);
    }
  }
  if (!known) {
    // Read outside the lock, so a worker stuck here does not block the others. Two may read the
    // same file at once; the later insert just replaces the earlier.
    buildId = readBuildId(file.get());
    const MutexLock lock(m_mutex);
    m_current.insert_or_assign(*identity, buildId);
  }
  if (!buildId) {
    return std::vector<std::string>{};
  }
  return m_index->namesOf(*buildId);
}

// Keeps two generations: an entry last used in listing 1 is still found during listing 2, and goes
// when listing 2 ends without having used it.
void BuildIdCache::endListing() {
  const MutexLock lock(m_mutex);
  m_previous = std::move(m_current);
  m_current.clear();
}

ProgramFileReader::ProgramFileReader(std::shared_ptr<const InstalledNames> index,
                                     ProgramFilePatience patience)
    : m_patience(patience),
      m_buildIds(std::make_shared<BuildIdCache>(std::move(index))),
      m_worker(patience.maxAbandonedWorkers) {}

ProgramFileReader::Reading ProgramFileReader::readFromProcAlone(const ProcessReference& process,
                                                                Clock::time_point until) {
  Reading reading;
  std::string buffer;
  reading.record = readProcessRecord(process, buffer, nullptr);
  reading.launch = readLaunchFacts(process, buffer, ProgramFiles::skipped);
  reading.partialUntil = until;
  return reading;
}

ProgramFileReader::Reading ProgramFileReader::read(const ProcessReference& process,
                                                   const std::optional<FileIdentity>& executable) {
  const Clock::time_point now = Clock::now();
  std::erase_if(m_stalledDevices, [now](const auto& device) { return device.second <= now; });
  if (executable) {
    if (const auto stalled = m_stalledDevices.find(executable->device);
        stalled != m_stalledDevices.end()) {
      // Passes on the device's own expiry, so the partial reading ends when the device may be
      // tried again.
      return readFromProcAlone(process, stalled->second);
    }
  }
  // The task needs a reference of its own, since the caller's may be gone while an abandoned
  // worker still reads.
  auto reference = process.duplicate();
  if (!reference) {
    return readFromProcAlone(process, now + m_patience.skipStalledFor);
  }
  auto task = std::make_shared<Task>(std::move(*reference), m_buildIds);
  const WorkOutcome outcome = m_worker.run(
      [task] {
        std::string buffer;
        StageNotingLookup lookup(*task->buildIds, task->stage);
        task->record = readProcessRecord(task->process, buffer, &lookup);
        task->stage.store(Stage::otherFiles);
        task->launch = readLaunchFacts(task->process, buffer, ProgramFiles::read);
      },
      m_patience.perProcess);
  switch (outcome) {
    case WorkOutcome::done:
      // Lets the next shortage of workers be logged once more.
      m_toldUnavailable = false;
      return Reading{std::move(task->record), std::move(task->launch), std::nullopt};
    case WorkOutcome::unavailable:
      if (!m_toldUnavailable) {
        m_toldUnavailable = true;
        sendLog("The files of running programs are not read while " +
                    std::to_string(m_patience.maxAbandonedWorkers) +
                    " reads of them have not answered: new processes are named from /proc alone",
                LogLevel::warn);
      }
      return readFromProcAlone(process, now);
    case WorkOutcome::abandoned:
      break;
  }
  // Takes the time afresh, as `now` dates from before the wait.
  const Clock::time_point until = Clock::now() + m_patience.skipStalledFor;
  const std::string waited = std::to_string(m_patience.perProcess.count()) + " ms";
  // Whole seconds, rounded down: 1500 ms is logged as 1 s.
  const std::string skipped = std::to_string(m_patience.skipStalledFor.count() / 1000) + " s";
  // Only a stall at the executable marks its device, which then spares other processes on it the
  // wait; any other stall affects this process alone.
  if (task->stage.load() == Stage::executable && executable) {
    m_stalledDevices.insert_or_assign(executable->device, until);
    sendLog("The executable of process " + processText(process) + " did not answer within " +
                waited + ": programs on device " + deviceText(executable->device) +
                " are named from /proc alone (command name, command line) for " + skipped,
            LogLevel::warn);
  } else {
    sendLog("The files of process " + processText(process) + " did not answer within " + waited +
                ": it is named from /proc alone (command name, command line) for " + skipped,
            LogLevel::warn);
  }
  return readFromProcAlone(process, until);
}

}  // namespace proctor
