/*
 * Runs environment checks on one worker thread and hands the results to a report sink. Requests
 * from other threads join a queue that the worker takes over whole, after which it checks, reports
 * and remembers the status. The mutex guards just the queue and the stop flag; the last status and
 * the logged reasons belong to the worker and need no lock.
 */
#include "environment/environment_monitor.h"

#include <utility>

#include "base/output.h"

namespace proctor {

EnvironmentMonitor::EnvironmentMonitor(EnvironmentSource& source,
                                       std::vector<AgentFinding> agentFindings,
                                       std::chrono::milliseconds tick)
    : m_source(source), m_agentFindings(std::move(agentFindings)), m_tick(tick) {}

EnvironmentMonitor::~EnvironmentMonitor() {
  {
    // Setting the flag under the mutex keeps it from falling between the worker's test of its
    // condition and its going to sleep, where the wake-up would be missed.
    MutexLock lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  // Not joinable when start was never called.
  if (m_worker.joinable()) {
    m_worker.join();
  }
}

void EnvironmentMonitor::start(ReportSink report) {
  // The sink must be in place before the thread exists, because the worker reads it without a
  // lock.
  m_report = std::move(report);
  m_worker = std::thread([this] { run(); });
}

void EnvironmentMonitor::request(std::optional<std::string> requestId) {
  {
    MutexLock lock(m_mutex);
    m_pendingRequests.push_back(std::move(requestId));
  }
  m_wake.notify_all();
}

void EnvironmentMonitor::run() {
  bool asked = false;
  while (true) {
    std::vector<std::optional<std::string>> requests;
    {
      MutexLock lock(m_mutex);
      const auto woken = [this]()
                             REQUIRES(m_mutex) { return m_stopping || !m_pendingRequests.empty(); };
      // Before the first request nothing is checked; after it, each tick is.
      if (asked) {
        // Returns early on a request or a stop, otherwise after a full tick with no requests,
        // which makes a periodic check.
        m_wake.wait_for(m_mutex, m_tick, woken);
      } else {
        m_wake.wait(m_mutex, woken);
      }
      // Stopping comes first: requests still queued are dropped unanswered.
      if (m_stopping) {
        return;
      }
      // Taking the batch empties the queue, so a request that arrives during the check below waits
      // for the next round. The lock ends with this block, so request never waits for a check or a
      // report.
      requests = std::exchange(m_pendingRequests, {});
    }
    asked = true;
    EnvironmentStatus status = check();
    const bool changed = status != m_lastReported;
    // One check answers every request that arrived while the last one ran.
    for (const std::optional<std::string>& requestId : requests) {
      m_report(status, requestId);
    }
    // When there were requests, the loop above has already delivered this status.
    if (requests.empty() && changed) {
      m_report(status, std::nullopt);
    }
    m_lastReported = std::move(status);
  }
}

EnvironmentStatus EnvironmentMonitor::check() {
  const MachineFacts machine = m_source.machine();
  const DisplayFacts displays = m_source.displays();
  EnvironmentStatus status{
      .virtualMachine = judgeVirtualMachine(machine),
      .remoteAccess = judgeRemoteAccess(m_source.remoteAccess()),
      .screenCapture = judgeScreenCapture(m_source.screenCapture()),
      .displays = judgeDisplays(displays),
      .displayCount = static_cast<int>(displays.connected.size()),
      .agent = judgeAgent(m_agentFindings, machine.containerMarkers),
  };
  logUnknownOnce(status.remoteAccess, "remote access");
  logUnknownOnce(status.screenCapture, "screen capture");
  logUnknownOnce(status.displays, "displays");
  return status;
}

void EnvironmentMonitor::logUnknownOnce(const EnvironmentSection& section, std::string_view name) {
  if (section.verdict != Verdict::unknown) {
    return;
  }
  for (const auto& reason : section.evidence) {
    std::string line = "Environment check of ";
    line.append(name).append(" cannot look: ").append(reason);
    // The section's name is part of the line, so one reason shared by two sections is logged once
    // for each.
    if (m_loggedReasons.insert(line).second) {
      sendLog(line, LogLevel::info);
    }
  }
}

}  // namespace proctor
