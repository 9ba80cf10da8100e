#include "processes/process_manager.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "base/output.h"
#include "policy/rules.h"

namespace proctor {

namespace {

constexpr std::chrono::seconds kUpdateInterval{10};

bool sameMatches(const std::vector<std::shared_ptr<RunningProcess>>& current,
                 const std::vector<std::shared_ptr<RunningProcess>>& matches) {
  return std::equal(current.begin(), current.end(), matches.begin(), matches.end(),
                    [](const auto& left, const auto& right) {
                      return left->proccessId() == right->proccessId() &&
                             left->name() == right->name();
                    });
}

// The rules that match an application under its name or under its executable's (or script's)
// file name, each once, in rule order: a desktop entry cannot rename a program out of a rule.
std::vector<std::uint32_t> matchingRules(const RuleMatcher& matcher,
                                         std::string_view name,
                                         const std::optional<std::string>& executableName) {
  std::vector<std::uint32_t> rules = matcher.match(name);
  if (!executableName || *executableName == name) {
    return rules;
  }
  const std::vector<std::uint32_t> byExecutable = matcher.match(*executableName);
  std::vector<std::uint32_t> both;
  both.reserve(rules.size() + byExecutable.size());
  std::set_union(rules.begin(), rules.end(), byExecutable.begin(), byExecutable.end(),
                 std::back_inserter(both));
  return both;
}

// The agent's own application and those of its ancestors (the host, any wrapper between) are
// never reported nor signalled: a rule that matches them must not end the monitoring. An
// application counts as theirs when any of its processes is one of them.
bool isOwnLineage(const ApplicationInfo& application, const std::vector<ProcessIdentity>& lineage) {
  const auto inLineage = [&](const ProcessIdentity& process) {
    return std::find(lineage.begin(), lineage.end(), process) != lineage.end();
  };
  return inLineage({application.processId, application.startTime}) ||
         std::any_of(application.members.begin(), application.members.end(), inLineage);
}

}  // namespace

ProcessManager::ProcessManager(RunningApplications& applications, MainQueue& mainQueue)
    : m_applications(applications), m_mainQueue(mainQueue) {}

ProcessManager::~ProcessManager() = default;

void ProcessManager::startMonitoring(Rules& rules) {
  PROCTOR_ASSERT_MAIN_THREAD(m_mainQueue);
  updateProcessList(rules);
  m_timer = m_mainQueue.startRepeatingTimer(kUpdateInterval, [this, &rules] {
    sendLog("Update Activity", LogLevel::debug);
    updateProcessList(rules);
  });
}

void ProcessManager::killApplication(std::int32_t processId) {
  sendLog("Killing application " + std::to_string(processId), LogLevel::info);
  const Result<std::vector<ApplicationInfo>> listing = m_applications.list();
  if (!listing) {
    sendLog(
        "Cannot look for application " + std::to_string(processId) + ": " + listing.failure().text,
        LogLevel::error);
    return;
  }
  const std::vector<ProcessIdentity> lineage = m_applications.ownLineage();
  for (const ApplicationInfo& application : listing.value()) {
    std::optional<ApplicationInfo> target;
    if (application.processId == processId) {
      target = application;
    } else if (const auto member = std::find_if(
                   application.members.begin(), application.members.end(),
                   [processId](const auto& process) { return process.processId == processId; });
               member != application.members.end()) {
      // A process that does not lead its application is ended alone.
      target.emplace();
      target->processId = member->processId;
      target->startTime = member->startTime;
    }
    if (!target) {
      continue;
    }
    if (isOwnLineage(application, lineage)) {
      sendLog(
          "Not killing application " + std::to_string(processId) + ": it is this agent or its host",
          LogLevel::warn);
      continue;
    }
    sendLog("Application found. Forcing termination", LogLevel::debug);
    if (m_applications.forceTerminate(*target) == TerminationResult::refused) {
      sendLog("Error terminanting the application. Not allowed to.", LogLevel::warn);
    }
  }
}

void ProcessManager::updateProcessList(Rules& rules) {
  PROCTOR_ASSERT_MAIN_THREAD(m_mainQueue);
  const Result<std::vector<ApplicationInfo>> listing = m_applications.list();
  sendLog("Update process list", LogLevel::debug);
  if (!listing) {
    // An empty list would tell the host that nothing forbidden runs; the last report stands.
    sendLog("Listing the running applications failed: " + listing.failure().text, LogLevel::error);
    return;
  }
  const std::vector<ApplicationInfo>& applications = listing.value();
  const std::vector<ProcessIdentity> lineage = m_applications.ownLineage();
  // The list changes only on this thread, between updates, so one matcher serves the update.
  const RuleMatcher& matcher = matcherFor(rules);
  const std::vector<Process>& ruleList = rules.unallowedProcesses().get();

  std::vector<std::shared_ptr<RunningProcess>> matches;
  std::string line;
  for (const ApplicationInfo& application : applications) {
    if (isOwnLineage(application, lineage)) {
      continue;
    }
    const std::string_view name =
        application.localizedName ? std::string_view(*application.localizedName) : "";
    for (const std::uint32_t rule : matchingRules(matcher, name, application.executableName)) {
      line.assign("App '").append(name).append("' matched rule '");
      line.append(ruleList[rule].processName).append("' - added to blacklisted process list");
      sendLog(line, LogLevel::info);
      matches.push_back(std::make_shared<RunningProcess>(application));
    }
  }

  if (!sameMatches(m_processList.get(), matches)) {
    m_processList.set(std::move(matches));
  }
  sendLog("Updated!", LogLevel::debug);
}

const RuleMatcher& ProcessManager::matcherFor(Rules& rules) {
  if (m_observedRules != &rules) {
    m_observedRules = &rules;
    // Delivered before each new list is stored: the update that follows reads the new list.
    m_rulesSubscription = rules.unallowedProcesses().subscribe([this](const auto&) {
      PROCTOR_ASSERT_MAIN_THREAD(m_mainQueue);
      m_rulesChanged = true;
    });
    m_rulesChanged = true;
  }
  if (m_rulesChanged) {
    m_matcher = RuleMatcher(rules.unallowedProcesses().get());
    m_rulesChanged = false;
  }
  return m_matcher;
}

}  // namespace proctor
