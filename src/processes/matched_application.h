// One running application that matched a forbidden-process rule.
#pragma once

#include <cstdint>
#include <string>

#include "platform/running_applications.h"

namespace proctor {

// Built once from a listed application and never changed afterwards; shared between the
// process monitor and the host link controller, read from both threads.
class MatchedApplication {
 public:
  explicit MatchedApplication(const ApplicationInfo& application);

  std::int32_t proccessId() const { return m_proccessId; }
  const std::string& name() const { return m_name; }
  const std::string& bundleIdentifier() const { return m_bundleIdentifier; }
  const std::string& executableURL() const { return m_executableURL; }
  bool allowed() const { return false; }
  bool active() const { return true; }

 private:
  std::int32_t m_proccessId = 0;
  std::string m_name;
  std::string m_bundleIdentifier;
  std::string m_executableURL;
};

}  // namespace proctor
