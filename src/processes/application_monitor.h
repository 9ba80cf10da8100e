// The process monitor: matches the running applications against the rules every 10 seconds
// and ends an application when the host asks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/main_thread.h"
#include "base/mutex.h"
#include "base/observable.h"
#include "platform/main_queue.h"
#include "platform/running_applications.h"
#include "processes/kill_outcome.h"
#include "processes/matched_application.h"
#include "processes/rule_matcher.h"

namespace proctor {

class PolicyServiceClient;

class ApplicationMonitor {
 public:
  ApplicationMonitor(RunningApplications& applications, MainQueue& mainQueue);
  ~ApplicationMonitor();

  // Main thread. One update at once, then one every 10 seconds for the life of the monitor.
  void startMonitoring(PolicyServiceClient& rules);
  // Any thread. Force-terminates the running application led by this process id, every process
  // of it, or the one process with this id that does not lead its application; only processes
  // found in a fresh list are ever signalled. An id this monitor has reported is signalled only
  // while the process it reported still has it. Never signals the agent's own application,
  // the host's, nor one the host was started from (a warning says which). Touches no
  // main-thread state of the monitor: the analysis rejects any access to it from here. Returns
  // what became of the request.
  KillOutcome killApplication(std::int32_t processId);
  // Main thread. Lists the applications, matches each under every name it has (a rule that
  // matches several counts once), logs each match under the application's name (with a debug
  // line naming the process and the name when another name matched) and publishes the matches
  // when they differ from the current list (process id and name of each entry). The agent's own
  // application and the host's are left out. A listing that fails logs one error line and
  // publishes nothing.
  void updateProcessList(PolicyServiceClient& rules);

  // Assigned on the main thread.
  Published<std::vector<std::shared_ptr<MatchedApplication>>>& processList() {
    return m_processList;
  }
  ObjectWillChange& objectWillChange() { return m_objectWillChange; }

 private:
  // The matcher for the current rules list, formed again after each change of the list.
  const RuleMatcher& matcherFor(PolicyServiceClient& rules) REQUIRES(kMainThread);
  // Notes the start time of each application about to be reported, by its process id.
  void rememberReported(const std::vector<std::shared_ptr<MatchedApplication>>& matches,
                        const std::vector<ApplicationInfo>& applications) REQUIRES(kMainThread);
  std::optional<std::uint64_t> reportedStartTime(std::int32_t processId) const;

  RunningApplications& m_applications;
  MainQueue& m_mainQueue;
  ObjectWillChange m_objectWillChange;
  Published<std::vector<std::shared_ptr<MatchedApplication>>> m_processList{{},
                                                                            &m_objectWillChange};
  // Main-thread state of the updates; killApplication reads none of it.
  const PolicyServiceClient* m_observedRules GUARDED_BY(kMainThread) = nullptr;
  bool m_rulesChanged GUARDED_BY(kMainThread) = true;
  Cancellable m_rulesSubscription GUARDED_BY(kMainThread);
  RuleMatcher m_matcher GUARDED_BY(kMainThread);
  std::unique_ptr<RepeatingTimer> m_timer GUARDED_BY(kMainThread);
  // The start time each process id had when it was last reported, kept after the process ends
  // so that the id is not taken for its successor's. Written on the main thread, read by
  // killApplication.
  mutable Mutex m_reportedMutex;
  std::unordered_map<std::int32_t, std::uint64_t> m_reportedStartTimes GUARDED_BY(m_reportedMutex);
};

}  // namespace proctor
