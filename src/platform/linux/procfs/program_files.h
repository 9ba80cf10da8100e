// Reads of the files a running program names (its executable, its script, its sandbox's
// description). Any of them may lie on a file system of the candidate's that stops answering, so
// each process's reads run on a worker that is given up when they overrun a time limit; the
// process is then named from what /proc alone shows, and the device its executable lies on is
// skipped for a while.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/abandonable_worker.h"
#include "base/file_identity.h"
#include "base/mutex.h"
#include "platform/linux/applications/installed_names.h"
#include "platform/linux/procfs/proc_process.h"

namespace proctor {

// The installed names of the files the processes run, each file's build-id read once while its
// identity holds. Shared with the worker threads, an abandoned one included.
class BuildIdCache final : public InstalledNamesLookup {
 public:
  explicit BuildIdCache(std::shared_ptr<const InstalledNames> index) : m_index(std::move(index)) {}

  Result<std::vector<std::string>> installedNamesOf(int directoryFd, const char* name) override;
  // Forgets the files that no process read since the last call.
  void endListing();

 private:
  const std::shared_ptr<const InstalledNames> m_index;
  Mutex m_mutex;
  std::map<FileIdentity, std::optional<std::string>> m_previous GUARDED_BY(m_mutex);
  std::map<FileIdentity, std::optional<std::string>> m_current GUARDED_BY(m_mutex);
};

struct ProgramFilePatience {
  // The longest one process's files are waited for.
  std::chrono::milliseconds perProcess{2000};
  // How long a device that did not answer (or a process whose other files did not) is left
  // alone before it is tried again.
  std::chrono::milliseconds skipStalledFor{60000};
  // Workers given up and still waiting at once; beyond that, files are not read until one
  // returns.
  std::size_t maxAbandonedWorkers = 4;
};

// One listing at a time.
class ProgramFileReader {
 public:
  ProgramFileReader(std::shared_ptr<const InstalledNames> index, ProgramFilePatience patience);

  struct Reading {
    // None when the process has ended.
    std::optional<ProcessRecord> record;
    LaunchFacts launch;
    // Until when the process is named from /proc alone, its files not having answered.
    std::optional<std::chrono::steady_clock::time_point> partialUntil;
  };
  // What `process` runs and was started with; `executable` is its executable's identity where
  // /proc shows it. Logs one warn line for each device, or process, whose files did not answer.
  Reading read(const ProcessReference& process, const std::optional<FileIdentity>& executable);
  void endListing() { m_buildIds->endListing(); }

 private:
  Reading readFromProcAlone(const ProcessReference& process,
                            std::chrono::steady_clock::time_point until);

  const ProgramFilePatience m_patience;
  const std::shared_ptr<BuildIdCache> m_buildIds;
  AbandonableWorker m_worker;
  std::map<dev_t, std::chrono::steady_clock::time_point> m_stalledDevices;
  bool m_toldUnavailable = false;
};

}  // namespace proctor
