// Running applications a test sets by hand; records every termination asked of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/running_applications.h"

namespace proctor {

// Any thread may call every member.
class FakeRunningApplications final : public RunningApplications {
 public:
  void setApplications(std::vector<ApplicationInfo> applications);
  // Until cleared with none, every listing fails with `failure`.
  void setListFailure(std::optional<std::string> failure);
  // What forceTerminate answers for `processId`; `requested` unless set.
  void setTerminationResult(std::int32_t processId, TerminationResult result);

  void setOwnLineage(std::vector<ProcessIdentity> lineage);

  Result<std::vector<ApplicationInfo>> list() const override;
  TerminationResult forceTerminate(const ApplicationInfo& application) override;
  std::vector<ProcessIdentity> ownLineage() const override;

  // The applications forceTerminate was called with, in order.
  std::vector<ApplicationInfo> terminationRequests() const;
  std::size_t listCount() const;

 private:
  mutable Mutex m_mutex;
  std::vector<ApplicationInfo> m_applications GUARDED_BY(m_mutex);
  std::optional<std::string> m_listFailure GUARDED_BY(m_mutex);
  std::map<std::int32_t, TerminationResult> m_results GUARDED_BY(m_mutex);
  std::vector<ApplicationInfo> m_terminationRequests GUARDED_BY(m_mutex);
  std::vector<ProcessIdentity> m_ownLineage GUARDED_BY(m_mutex);
  mutable std::size_t m_listCount GUARDED_BY(m_mutex) = 0;
};

}  // namespace proctor
