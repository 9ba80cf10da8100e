// Running applications a test sets by hand; records every termination asked of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "base/mutex.h"
#include "platform/running_applications.h"

namespace proctor {

// Any thread may call every member.
class FakeRunningApplications final : public RunningApplications {
 public:
  void setApplications(std::vector<ApplicationInfo> applications);
  // What forceTerminate answers for `processId`; `requested` unless set.
  void setTerminationResult(std::int32_t processId, TerminationResult result);

  std::vector<ApplicationInfo> list() const override;
  TerminationResult forceTerminate(const ApplicationInfo& application) override;

  // The applications forceTerminate was called with, in order.
  std::vector<ApplicationInfo> terminationRequests() const;
  std::size_t listCount() const;

 private:
  mutable Mutex m_mutex;
  std::vector<ApplicationInfo> m_applications GUARDED_BY(m_mutex);
  std::map<std::int32_t, TerminationResult> m_results GUARDED_BY(m_mutex);
  std::vector<ApplicationInfo> m_terminationRequests GUARDED_BY(m_mutex);
  mutable std::size_t m_listCount GUARDED_BY(m_mutex) = 0;
};

}  // namespace proctor
