// The running applications of the logged-in user, and their forced termination.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace proctor {

// One process, told apart from every other that ever had its process id by its start time.
struct ProcessIdentity {
  std::int32_t processId = 0;
  std::uint64_t startTime = 0;

  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// A name that one process of an application is known by.
struct ProcessName {
  std::int32_t processId = 0;
  std::string name;

  friend bool operator==(const ProcessName&, const ProcessName&) = default;
};

// One application: a leader process and the other processes that belong to it. Every value
// but the members is the leader's.
struct ApplicationInfo {
  // The leader's process id: the one reported to the host and accepted back from it.
  std::int32_t processId = 0;
  // The user-visible name; absent when the system gives none.
  std::optional<std::string> localizedName;
  std::optional<std::string> bundleIdentifier;
  // Absolute URL text of the executable.
  std::optional<std::string> executableUrl;
  // Identifies the leader among all processes that ever had its process id.
  std::uint64_t startTime = 0;
  // The file name of the executable, or of the script an interpreter runs; absent when unknown.
  // Rules see the application under this name as well as under the localized one.
  std::optional<std::string> executableName;
  // The application's other processes, in ascending process id order.
  std::vector<ProcessIdentity> members;
  // Every other name rules see the application under, each once, with the first process (the
  // leader first) that bears it: the executable's and the script's file names of each process,
  // the names under which the same program is installed, and the like. A desktop entry, a
  // wrapper or a unit may rename the application, but no process hides in it.
  std::vector<ProcessName> otherNames;
};

enum class TerminationResult {
  requested,  // the system accepted the request
  refused,    // the system does not allow it
  gone,       // the process is no longer the one that was listed
};

// Safe to call from any thread.
class RunningApplications {
 public:
  virtual ~RunningApplications() = default;
  // Each application once, in ascending order of its leader's process id; a failure, never an
  // empty list, when the system's list cannot be read whole.
  virtual Result<std::vector<ApplicationInfo>> list() const = 0;
  // Forces every process of `application` to end at once, the leader first. Only ever signals
  // the very processes that were listed; a process that has gone is skipped. `refused` when the
  // system refused any of them, else `requested` when it accepted any, else `gone`.
  virtual TerminationResult forceTerminate(const ApplicationInfo& application) = 0;
  // This process and each of its ancestors as they are now, nearest first: the agent, the host
  // that started it and any wrapper between. As far as the system shows them; possibly empty.
  virtual std::vector<ProcessIdentity> ownLineage() const = 0;
};

}  // namespace proctor
