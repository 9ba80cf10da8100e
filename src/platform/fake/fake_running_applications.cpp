/*
 * Answers from the state the setters stored and logs what was asked, all under one mutex.
 * Terminating changes nothing in the application list: a test that wants the process gone must set
 * a new list itself.
 */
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

void FakeRunningApplications::setOwnLineage(std::vector<ProcessIdentity> lineage) {
  MutexLock lock(m_mutex);
  m_ownLineage = std::move(lineage);
}

std::vector<ProcessIdentity> FakeRunningApplications::ownLineage() const {
  MutexLock lock(m_mutex);
  return m_ownLineage;
}

void FakeRunningApplications::setListFailure(std::optional<std::string> failure) {
  MutexLock lock(m_mutex);
  m_listFailure = std::move(failure);
}

Result<std::vector<ApplicationInfo>> FakeRunningApplications::list() const {
  MutexLock lock(m_mutex);
  // Counted before the failure check, so failed listings count as well.
  ++m_listCount;
  if (m_listFailure) {
    // The stored list is kept meanwhile and is returned again once the failure is cleared.
    return Failure{FailureKind::refused, *m_listFailure};
  }
  return m_applications;
}

TerminationResult FakeRunningApplications::forceTerminate(const ApplicationInfo& application) {
  MutexLock lock(m_mutex);
  // Logged whatever the answer turns out to be, and once more for each repeated request.
  m_terminationRequests.push_back(application);
  // Matched by process id alone, so an application with another start time but the same id gets
  // the same answer.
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
