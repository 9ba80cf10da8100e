#include "platform/fake/fake_running_applications.h"

#include <utility>

namespace proctor {

void FakeRunningApplications::setApplications(std::vector<ApplicationInfo> applications) {
  MutexLock lock(m_mutex);
  m_applications = std::move(applications);
}

void FakeRunningApplications::setTerminationResult(std::int32_t processId,
                                                   TerminationResult result) {
  MutexLock lock(m_mutex);
  m_results[processId] = result;
}

std::vector<ApplicationInfo> FakeRunningApplications::list() const {
  MutexLock lock(m_mutex);
  ++m_listCount;
  return m_applications;
}

TerminationResult FakeRunningApplications::forceTerminate(const ApplicationInfo& application) {
  MutexLock lock(m_mutex);
  m_terminationRequests.push_back(application);
  const auto found = m_results.find(application.processId);
  return found == m_results.end() ? TerminationResult::requested : found->second;
}

std::vector<ApplicationInfo> FakeRunningApplications::terminationRequests() const {
  MutexLock lock(m_mutex);
  return m_terminationRequests;
}

std::size_t FakeRunningApplications::listCount() const {
  MutexLock lock(m_mutex);
  return m_listCount;
}

}  // namespace proctor
