// The running applications of the logged-in user, and their forced termination.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace proctor {

struct ApplicationInfo {
  std::int32_t processId = 0;
  // The user-visible name; absent when the system gives none.
  std::optional<std::string> localizedName;
  std::optional<std::string> bundleIdentifier;
  // Absolute URL text of the executable.
  std::optional<std::string> executableUrl;
  // Identifies this process among all that ever had its process id.
  std::uint64_t startTime = 0;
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
  // Each application once, in ascending process id order.
  virtual std::vector<ApplicationInfo> list() const = 0;
  // Forces `application` to end at once. Only ever signals the very process that was listed.
  virtual TerminationResult forceTerminate(const ApplicationInfo& application) = 0;
};

}  // namespace proctor
