// The environment monitor: checks the environment on a worker of its own when the host asks,
// and from then on each tick, reporting each status that differs from the last one reported.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "environment/environment_status.h"
#include "platform/environment_facts.h"

namespace proctor {

class EnvironmentMonitor {
 public:
  // Runs on the monitor's worker: once for each request, with the request's id when it had one,
  // and after the first request for each status that differs from the last one given.
  using ReportSink = std::function<void(const EnvironmentStatus& status,
                                        const std::optional<std::string>& requestId)>;

  // `source` must outlive the monitor. `agentFindings` are the self-checks' findings at start.
  EnvironmentMonitor(EnvironmentSource& source,
                     std::vector<AgentFinding> agentFindings,
                     std::chrono::milliseconds tick = std::chrono::seconds(10));
  // Stops the worker, waiting for a check under way.
  ~EnvironmentMonitor();
  EnvironmentMonitor(const EnvironmentMonitor&) = delete;
  EnvironmentMonitor& operator=(const EnvironmentMonitor&) = delete;

  // Once, before the first request: starts the worker, which checks nothing until asked.
  void start(ReportSink report);
  // Any thread. The host asks: the worker checks at once and reports the status, changed or not,
  // with `requestId` when there is one.
  void request(std::optional<std::string> requestId = std::nullopt);

 private:
  void run();
  // Reads every source and judges it; logs each reason for an unknown verdict once.
  EnvironmentStatus check();
  void logUnknownOnce(const EnvironmentSection& section, std::string_view name);

  EnvironmentSource& m_source;
  const std::vector<AgentFinding> m_agentFindings;
  const std::chrono::milliseconds m_tick;
  ReportSink m_report;

  Mutex m_mutex;
  std::condition_variable_any m_wake;
  std::vector<std::optional<std::string>> m_pendingRequests GUARDED_BY(m_mutex);
  bool m_stopping GUARDED_BY(m_mutex) = false;

  // The worker's own.
  std::optional<EnvironmentStatus> m_lastReported;
  std::set<std::string> m_loggedReasons;

  std::thread m_worker;
};

}  // namespace proctor
