#include "processes/application_monitor.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/output.h"
#include "policy/policy_service_client.h"

namespace proctor {

namespace {

constexpr std::chrono::seconds kUpdateInterval{10};

bool sameMatches(const std::vector<std::shared_ptr<MatchedApplication>>& current,
                 const std::vector<std::shared_ptr<MatchedApplication>>& matches) {
  return std::equal(current.begin(), current.end(), matches.begin(), matches.end(),
                    [](const auto& left, const auto& right) {
                      return left->proccessId() == right->proccessId() &&
                             left->name() == right->name();
                    });
}

// One rule that an application matches, and the first of its names that matched it.
struct Match {
  std::uint32_t rule = 0;
  std::int32_t processId = 0;
  std::string_view name;
};

// The rules that match an application under any of its names, each once, in rule order: a
// desktop entry, a wrapper or a unit may rename an application but cannot hide a process of it.
std::vector<Match> matchingRules(const RuleMatcher& matcher, const ApplicationInfo& application) {
  std::vector<Match> matches;
  const auto matchName = [&](std::int32_t processId, std::string_view name) {
    for (const std::uint32_t rule : matcher.match(name)) {
      const bool known = std::any_of(matches.begin(), matches.end(),
                                     [rule](const Match& match) { return match.rule == rule; });
      if (!known) {
        matches.push_back({rule, processId, name});
      }
    }
  };
  matchName(application.processId,
            application.localizedName ? std::string_view(*application.localizedName) : "");
  if (application.executableName) {
    matchName(application.processId, *application.executableName);
  }
  for (const ProcessName& other : application.otherNames) {
    matchName(other.processId, other.name);
  }
  std::sort(matches.begin(), matches.end(),
            [](const Match& left, const Match& right) { return left.rule < right.rule; });
  return matches;
}

bool contains(const ApplicationInfo& application, const ProcessIdentity& process) {
  return ProcessIdentity{application.processId, application.startTime} == process ||
         std::find(application.members.begin(), application.members.end(), process) !=
             application.members.end();
}

// Whom an application is to the agent, from the agent's lineage (itself, its parent the host,
// then their ancestors).
enum class Kinship {
  none,
  // The agent's own application or the host's (the one holding the agent's parent): never
  // reported nor signalled, or a rule that matches them would end the monitoring.
  own,
  // An application the host was started from, through any number of steps: reported like any
  // other, but not signalled, which would end the exam client with it.
  ancestor,
};

Kinship kinshipOf(const ApplicationInfo& application, const std::vector<ProcessIdentity>& lineage) {
  constexpr std::size_t kAgentAndHost = 2;
  for (std::size_t index = 0; index < lineage.size(); ++index) {
    if (contains(application, lineage[index])) {
      return index < kAgentAndHost ? Kinship::own : Kinship::ancestor;
    }
  }
  return Kinship::none;
}

}  // namespace

ApplicationMonitor::ApplicationMonitor(RunningApplications& applications, MainQueue& mainQueue)
    : m_applications(applications), m_mainQueue(mainQueue) {}

ApplicationMonitor::~ApplicationMonitor() = default;

void ApplicationMonitor::startMonitoring(PolicyServiceClient& rules) {
  PROCTOR_ASSERT_MAIN_THREAD(m_mainQueue);
  updateProcessList(rules);
  m_timer = m_mainQueue.startRepeatingTimer(kUpdateInterval, [this, &rules] {
    sendLog("Update Activity", LogLevel::debug);
    updateProcessList(rules);
  });
}

KillOutcome ApplicationMonitor::killApplication(std::int32_t processId) {
  const std::string id = std::to_string(processId);
  sendLog("Killing application " + id, LogLevel::info);
  KillOutcome outcome{processId, KillOutcomeKind::notRunning, std::nullopt};
  const Result<std::vector<ApplicationInfo>> listing = m_applications.list();
  if (!listing) {
    sendLog("Cannot look for application " + id + ": " + listing.failure().text, LogLevel::error);
    outcome.kind = KillOutcomeKind::failed;
    return outcome;
  }
  // An id the host had from this agent names the process that had it then: once that one has
  // ended, the id may belong to any other program.
  if (const auto reported = reportedStartTime(processId)) {
    const bool sameProcess = std::any_of(listing.value().begin(), listing.value().end(),
                                         [&](const ApplicationInfo& application) {
                                           return contains(application, {processId, *reported});
                                         });
    if (!sameProcess) {
      sendLog("Cannot find application " + id + ": it has ended", LogLevel::warn);
      return outcome;
    }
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
    outcome.applicationName = application.localizedName;
    switch (kinshipOf(application, lineage)) {
      case Kinship::own:
        sendLog("Not killing application " + id + ": it is this agent or its host", LogLevel::warn);
        outcome.kind = KillOutcomeKind::refusedOwn;
        continue;
      case Kinship::ancestor:
        sendLog("Not killing application " + id + ": the exam client was started from it",
                LogLevel::warn);
        outcome.kind = KillOutcomeKind::refusedAncestor;
        continue;
      case Kinship::none:
        break;
    }
    sendLog("Application found. Forcing termination", LogLevel::debug);
    switch (m_applications.forceTerminate(*target)) {
      case TerminationResult::refused:
        sendLog("Error terminanting the application. Not allowed to.", LogLevel::warn);
        outcome.kind = KillOutcomeKind::notPermitted;
        break;
      case TerminationResult::requested:
        outcome.kind = KillOutcomeKind::ended;
        break;
      case TerminationResult::gone:
        outcome.kind = KillOutcomeKind::notRunning;
        break;
    }
  }
  return outcome;
}

void ApplicationMonitor::updateProcessList(PolicyServiceClient& rules) {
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
  const std::vector<ForbiddenProcessRule>& ruleList = rules.unallowedProcesses().get();

  std::vector<std::shared_ptr<MatchedApplication>> matches;
  std::string rest;
  for (const ApplicationInfo& application : applications) {
    if (kinshipOf(application, lineage) == Kinship::own) {
      continue;
    }
    const std::string_view name =
        application.localizedName ? std::string_view(*application.localizedName) : "";
    for (const Match& match : matchingRules(matcher, application)) {
      const std::string& rule = ruleList[match.rule].processName;
      // The names are the program's own (a script's file name may be long): quoted like any
      // outside text.
      rest.assign("' matched rule '").append(rule).append("' - added to blacklisted process list");
      sendLogQuoting("App '", name, LogLevel::info, rest);
      // The line above says it all when the application's own name matched.
      if (match.processId != application.processId || match.name != name) {
        rest.assign("Process ").append(std::to_string(match.processId)).append(" matched rule '");
        rest.append(rule).append("' under the name '");
        sendLogQuoting(rest, match.name, LogLevel::debug, "'");
      }
      matches.push_back(std::make_shared<MatchedApplication>(application));
    }
  }

  if (!sameMatches(m_processList.get(), matches)) {
    rememberReported(matches, applications);
    m_processList.set(std::move(matches));
  }
  sendLog("Updated!", LogLevel::debug);
}

void ApplicationMonitor::rememberReported(
    const std::vector<std::shared_ptr<MatchedApplication>>& matches,
    const std::vector<ApplicationInfo>& applications) {
  const MutexLock lock(m_reportedMutex);
  for (const auto& match : matches) {
    const auto application = std::find_if(
        applications.begin(), applications.end(),
        [&](const ApplicationInfo& listed) { return listed.processId == match->proccessId(); });
    if (application != applications.end()) {
      m_reportedStartTimes.insert_or_assign(application->processId, application->startTime);
    }
  }
}

std::optional<std::uint64_t> ApplicationMonitor::reportedStartTime(std::int32_t processId) const {
  const MutexLock lock(m_reportedMutex);
  const auto found = m_reportedStartTimes.find(processId);
  if (found == m_reportedStartTimes.end()) {
    return std::nullopt;
  }
  return found->second;
}

const RuleMatcher& ApplicationMonitor::matcherFor(PolicyServiceClient& rules) {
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
