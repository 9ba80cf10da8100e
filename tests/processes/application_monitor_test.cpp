#include "processes/application_monitor.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>

#include "host/messages.h"
#include "platform/fake/fake_http_client.h"
#include "platform/fake/fake_main_queue.h"
#include "platform/fake/fake_running_applications.h"
#include "platform/linux/procfs/proc_running_applications.h"
#include "policy/policy_service_client.h"
#include "support/captured_output.h"
#include "support/pid_namespace.h"
#include "support/policy/forbidden_rules.h"
#include "support/sleeping_child.h"
#include "support/test_time.h"

namespace proctor {
namespace {

using testing::rulesNamed;

using namespace std::chrono_literals;
using testing::LogLine;

using ProcessList = std::vector<std::shared_ptr<MatchedApplication>>;
// Process id and name of each entry.
using Entries = std::vector<std::pair<std::int32_t, std::string>>;

const LogLine kActivity{"Update Activity", "debug"};
const LogLine kUpdating{"Update process list", "debug"};
const LogLine kUpdated{"Updated!", "debug"};

LogLine matchLine(const std::string& application, const std::string& rule) {
  return {
      "App '" + application + "' matched rule '" + rule + "' - added to blacklisted process list",
      "info"};
}

LogLine underName(std::int32_t processId, const std::string& rule, const std::string& name) {
  return {"Process " + std::to_string(processId) + " matched rule '" + rule + "' under the name '" +
              name + "'",
          "debug"};
}

Entries entriesOf(const ProcessList& list) {
  Entries entries;
  for (const auto& process : list) {
    entries.emplace_back(process->proccessId(), process->name());
  }
  return entries;
}

ApplicationInfo application(std::int32_t processId, std::optional<std::string> name) {
  ApplicationInfo info;
  info.processId = processId;
  info.localizedName = std::move(name);
  return info;
}

class ApplicationMonitorTest : public ::testing::Test {
 protected:
  ApplicationMonitorTest() {
    m_subscription = manager.processList().subscribe([this](const ProcessList& list) {
      if (m_subscribed) {
        published.push_back(entriesOf(list));
      }
    });
    m_subscribed = true;
  }

  // The rules' own queue is never run: no download completes, and the list is set by hand.
  FakeHttpClient http;
  FakeMainQueue rulesQueue;
  PolicyServiceClient rules{Settings{}, http, rulesQueue};
  FakeRunningApplications applications;
  FakeMainQueue mainQueue;
  ApplicationMonitor manager{applications, mainQueue};
  testing::CapturedOutput output;
  std::vector<Entries> published;

 private:
  bool m_subscribed = false;
  Cancellable m_subscription;
};

TEST_F(ApplicationMonitorTest, UpdatesAtOnceThenEveryTenSeconds) {
  manager.startMonitoring(rules);
  EXPECT_EQ(output.logs(), (std::vector<LogLine>{kUpdating, kUpdated}));
  EXPECT_EQ(applications.listCount(), 1u);

  output.clear();
  mainQueue.advance(9999ms);
  EXPECT_TRUE(output.logs().empty());
  mainQueue.advance(1ms);
  EXPECT_EQ(output.logs(), (std::vector<LogLine>{kActivity, kUpdating, kUpdated}));
  mainQueue.advance(20s);
  EXPECT_EQ(applications.listCount(), 4u);
  EXPECT_TRUE(published.empty());
}

TEST_F(ApplicationMonitorTest, OneTickLogsEachMatchAndPublishesOneEntryPerMatch) {
  rules.unallowedProcesses().set(rulesNamed({"Chess", "MAIL", "Trainer", "Terminal (old)"}));
  ApplicationInfo trainer = application(31, "Chess Trainer (Beta)");
  trainer.bundleIdentifier = "org.example.ChessTrainer";
  trainer.executableUrl = "file:///opt/Chess%20Trainer";
  applications.setApplications({application(4, "Terminal"), trainer, application(40, "mail"),
                                application(41, std::nullopt)});
  manager.startMonitoring(rules);
  output.clear();
  published.clear();

  // A new list of the same matches publishes nothing, but logs every match again.
  mainQueue.advance(10s);
  EXPECT_EQ(output.logs(),
            (std::vector<LogLine>{kActivity, kUpdating, matchLine("Chess Trainer (Beta)", "Chess"),
                                  matchLine("Chess Trainer (Beta)", "Trainer"),
                                  matchLine("mail", "MAIL"), kUpdated}));
  EXPECT_TRUE(published.empty());

  const ProcessList& list = manager.processList().get();
  EXPECT_EQ(entriesOf(list),
            (Entries{{31, "Chess Trainer (Beta)"}, {31, "Chess Trainer (Beta)"}, {40, "mail"}}));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_NE(list[0], list[1]);
  EXPECT_EQ(list[0]->bundleIdentifier(), "org.example.ChessTrainer");
  EXPECT_EQ(list[0]->executableURL(), "file:///opt/Chess%20Trainer");
  EXPECT_EQ(list[2]->bundleIdentifier(), "");
  EXPECT_EQ(list[2]->executableURL(), "");
  for (const auto& process : list) {
    EXPECT_FALSE(process->allowed());
    EXPECT_TRUE(process->active());
  }
}

// A desktop entry, a wrapper or a unit may rename an application; every name of every process
// still counts, and a rule that several match counts once, under the first.
TEST_F(ApplicationMonitorTest, MatchesUnderEveryNameOfEveryProcessEachRuleOnce) {
  rules.unallowedProcesses().set(rulesNamed({"chrome", "Navegador", "Browser", "Web", "chess"}));
  ApplicationInfo renamed = application(7, "Navegador Web");
  renamed.executableName = "chrome";
  renamed.members = {{70, 0}};
  renamed.otherNames = {{70, "chromium"}, {70, "chrome"}};
  ApplicationInfo same = application(8, "Browser");
  same.executableName = "Browser";
  ApplicationInfo script = application(9, "Browser Trainer");
  script.executableName = "browser.py";
  script.otherNames = {{9, "python3"}};
  // A made-up scope named as a calculator holding a shell and a chess program.
  ApplicationInfo scope = application(10, "Calculator");
  scope.executableName = "dash";
  scope.members = {{11, 0}, {12, 0}};
  scope.otherNames = {{12, "notes"}, {12, "gnuchess"}};
  applications.setApplications({renamed, same, script, scope});
  manager.startMonitoring(rules);

  // The rule that only another name matched is said so in a debug line.
  EXPECT_EQ(output.logs(),
            (std::vector<LogLine>{
                kUpdating, matchLine("Navegador Web", "chrome"), underName(7, "chrome", "chrome"),
                matchLine("Navegador Web", "Navegador"), matchLine("Browser", "Browser"),
                matchLine("Browser Trainer", "Browser"), matchLine("Calculator", "chess"),
                underName(12, "chess", "gnuchess"), kUpdated}));
  EXPECT_EQ(entriesOf(manager.processList().get()), (Entries{{7, "Navegador Web"},
                                                             {7, "Navegador Web"},
                                                             {8, "Browser"},
                                                             {9, "Browser Trainer"},
                                                             {10, "Calculator"}}));
}

// Rules that match the agent and its host find only other applications of those names; an
// application counts as the host's when any of its processes is (a sandbox's top process may
// lead it). An application the host was started from is reported like any other.
TEST_F(ApplicationMonitorTest, TheAgentAndItsHostAreNeverReportedTheirAncestorsAre) {
  rules.unallowedProcesses().set(rulesNamed({"proctor-agent", "exam-client", "terminal"}));
  ApplicationInfo terminal = application(30, "terminal");
  terminal.startTime = 3;
  terminal.members = {{31, 3}};
  ApplicationInfo sandbox = application(40, "exam-client");
  sandbox.startTime = 4;
  sandbox.members = {{41, 5}};
  ApplicationInfo agent = application(50, "proctor-agent");
  agent.startTime = 6;
  ApplicationInfo otherAgent = application(60, "proctor-agent");
  otherAgent.startTime = 7;
  applications.setApplications({terminal, sandbox, agent, otherAgent});
  applications.setOwnLineage({{50, 6}, {41, 5}, {31, 3}, {1, 1}});
  manager.startMonitoring(rules);
  EXPECT_EQ(entriesOf(manager.processList().get()),
            (Entries{{30, "terminal"}, {60, "proctor-agent"}}));
}

// The host names an application by the id it was reported with; once that process has ended,
// the id may have gone to an innocent program, which must not be signalled. An id never
// reported is looked up as it always was.
TEST_F(ApplicationMonitorTest, AReportedIdIsSignalledOnlyWhileTheReportedProcessHasIt) {
  const LogLine killing{"Killing application 31", "info"};
  const LogLine ended{"Cannot find application 31: it has ended", "warn"};
  const LogLine found{"Application found. Forcing termination", "debug"};
  rules.unallowedProcesses().set(rulesNamed({"Chess"}));
  ApplicationInfo chess = application(31, "Chess");
  chess.startTime = 5;
  applications.setApplications({chess});
  manager.startMonitoring(rules);

  ApplicationInfo innocent = application(31, "Notes");
  innocent.startTime = 9;
  ApplicationInfo neverReported = application(32, "Notes");
  const struct {
    const char* description;
    std::vector<ApplicationInfo> running;
    std::int32_t processId;
    std::vector<LogLine> logs;
    std::size_t requests;
  } kCases[] = {
      {"the id went to another program", {innocent}, 31, {killing, ended}, 0},
      {"no program has the id", {}, 31, {killing, ended}, 0},
      {"an id never reported", {neverReported}, 32, {{"Killing application 32", "info"}, found}, 1},
      {"the reported program still has it", {chess}, 31, {killing, found}, 1},
  };
  for (const auto& testCase : kCases) {
    SCOPED_TRACE(testCase.description);
    applications.setApplications(testCase.running);
    output.clear();
    const std::size_t before = applications.terminationRequests().size();
    manager.killApplication(testCase.processId);
    EXPECT_EQ(output.logs(), testCase.logs);
    EXPECT_EQ(applications.terminationRequests().size() - before, testCase.requests);
  }
}

// A listing that fails is not "nothing runs": the last report stands until a listing succeeds,
// and no application is signalled meanwhile.
TEST_F(ApplicationMonitorTest, AFailedListingPublishesNothingAndLogsOneError) {
  rules.unallowedProcesses().set(rulesNamed({"Chess"}));
  applications.setApplications({application(31, "Chess")});
  manager.startMonitoring(rules);
  published.clear();
  output.clear();

  applications.setListFailure("cannot open /proc: Too many open files");
  mainQueue.advance(10s);
  EXPECT_TRUE(published.empty());
  EXPECT_EQ(entriesOf(manager.processList().get()), (Entries{{31, "Chess"}}));
  EXPECT_EQ(output.logs(),
            (std::vector<LogLine>{
                kActivity,
                kUpdating,
                {"Listing the running applications failed: cannot open /proc: Too many open files",
                 "error"}}));
  output.clear();
  manager.killApplication(31);
  EXPECT_TRUE(applications.terminationRequests().empty());
  EXPECT_EQ(
      output.logs(),
      (std::vector<LogLine>{
          {"Killing application 31", "info"},
          {"Cannot look for application 31: cannot open /proc: Too many open files", "error"}}));

  applications.setListFailure(std::nullopt);
  applications.setApplications({});
  mainQueue.advance(10s);
  EXPECT_EQ(published, (std::vector<Entries>{{}}));
}

TEST_F(ApplicationMonitorTest, PublishesWhenTheMatchesDiffer) {
  const struct Step {
    const char* description;
    std::optional<std::vector<std::string>> rules;  // none: unchanged
    std::vector<ApplicationInfo> applications;
    std::optional<Entries> published;  // none: nothing published
  } kSteps[] = {
      {"nothing matches yet", std::vector<std::string>{"Chess"}, {application(9, "Terminal")}, {}},
      {"a match",
       {},
       {application(9, "Terminal"), application(10, "Chess")},
       Entries{{10, "Chess"}}},
      {"the same match", {}, {application(10, "Chess")}, {}},
      {"a second application matches",
       {},
       {application(10, "Chess"), application(11, "Chess Pro")},
       Entries{{10, "Chess"}, {11, "Chess Pro"}}},
      {"one quits as another starts",
       {},
       {application(11, "Chess Pro"), application(12, "Chess")},
       Entries{{11, "Chess Pro"}, {12, "Chess"}}},
      {"same ids, a name changed",
       {},
       {application(11, "Chess Pro"), application(12, "Chess Deluxe")},
       Entries{{11, "Chess Pro"}, {12, "Chess Deluxe"}}},
      {"a rule is added",
       std::vector<std::string>{"Chess", "Deluxe"},
       {application(11, "Chess Pro"), application(12, "Chess Deluxe")},
       Entries{{11, "Chess Pro"}, {12, "Chess Deluxe"}, {12, "Chess Deluxe"}}},
      {"the service serves no rules",
       std::vector<std::string>{},
       {application(11, "Chess Pro")},
       Entries{}},
      {"still no rules", {}, {application(11, "Chess Pro")}, {}},
      {"rules again",
       std::vector<std::string>{"chess pro"},
       {application(11, "Chess Pro")},
       Entries{{11, "Chess Pro"}}},
      {"the application quits", {}, {}, Entries{}},
  };
  manager.startMonitoring(rules);
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.description);
    published.clear();
    if (step.rules) {
      rules.unallowedProcesses().set(rulesNamed(*step.rules));
    }
    applications.setApplications(step.applications);
    mainQueue.advance(10s);
    if (step.published) {
      EXPECT_EQ(published, std::vector<Entries>{*step.published});
      EXPECT_EQ(entriesOf(manager.processList().get()), *step.published);
    } else {
      EXPECT_TRUE(published.empty());
    }
  }
}

TEST_F(ApplicationMonitorTest, NameThatIsNotUtf8IsLoggedWithReplacementCharacters) {
  rules.unallowedProcesses().set(rulesNamed({"Chess"}));
  applications.setApplications({application(7, "Chess\xff\xfe Trainer")});
  manager.updateProcessList(rules);
  EXPECT_EQ(
      output.logs(),
      (std::vector<LogLine>{kUpdating, matchLine("Chess\uFFFD\uFFFD Trainer", "Chess"), kUpdated}));
  ASSERT_EQ(manager.processList().get().size(), 1u);
  const auto& process = *manager.processList().get().front();
  const MessageProcess wire{process.name(), process.active(), process.allowed(),
                            std::to_string(process.proccessId())};
  EXPECT_EQ(encodeJson(wire),
            "{\"name\":\"Chess\uFFFD\uFFFD Trainer\",\"isActive\":true,\"isAuthorized\":false,"
            "\"id\":\"7\"}");
}

TEST_F(ApplicationMonitorTest, AHugeNameIsQuotedCappedInTheMatchLine) {
  rules.unallowedProcesses().set(rulesNamed({"Chess"}));
  const std::string name = "Chess " + std::string(1 << 20, 'x');
  applications.setApplications({application(7, name)});
  manager.updateProcessList(rules);
  const std::vector<LogLine> logs = output.logs();
  ASSERT_EQ(logs.size(), 3u);
  const std::string& line = logs[1].message;
  EXPECT_LT(line.size(), kMaxQuotedBytes + 200);
  EXPECT_TRUE(line.starts_with("App 'Chess xxx")) << line.substr(0, 40);
  EXPECT_TRUE(line.ends_with("(" + std::to_string(name.size()) +
                             " bytes)' matched rule 'Chess' - added to blacklisted process list"))
      << line.substr(line.size() - 120);
  EXPECT_EQ(manager.processList().get().size(), 1u);
}

TEST_F(ApplicationMonitorTest, KillOnAnotherThreadDuringUpdatesSharesNothingWithThem) {
  rules.unallowedProcesses().set(rulesNamed({"Chess"}));
  applications.setApplications({application(10, "Chess"), application(11, "Chess Pro")});
  manager.startMonitoring(rules);
  published.clear();
  std::atomic<bool> done = false;
  std::thread input([&] {
    while (!done.load()) {
      manager.killApplication(10);
    }
  });
  for (int tick = 0; tick < 200; ++tick) {
    applications.setApplications(
        tick % 2 == 0 ? std::vector{application(10, "Chess")}
                      : std::vector{application(10, "Chess"), application(11, "Chess Pro")});
    mainQueue.advance(10s);
  }
  // A fast machine may run every tick before the other thread gets going.
  const auto deadline = testing::deadlineAfter(10s);
  while (applications.terminationRequests().empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  done = true;
  input.join();
  EXPECT_FALSE(applications.terminationRequests().empty());
  EXPECT_EQ(published.size(), 200u);
}

TEST(ApplicationMonitorRealTest, ReportsAndEndsAForbiddenChild) {
  testing::SleepingChild child("Chess Trainer");
  FakeHttpClient http;
  FakeMainQueue rulesQueue;
  PolicyServiceClient rules(Settings{}, http, rulesQueue);
  rules.unallowedProcesses().set(rulesNamed({"chess trainer"}));
  ProcRunningApplications applications;
  FakeMainQueue mainQueue;
  ApplicationMonitor manager(applications, mainQueue);
  testing::CapturedOutput output;

  manager.startMonitoring(rules);
  // Other tests may run children of the same name; only ours counts here.
  const auto findChild = [&]() -> std::shared_ptr<MatchedApplication> {
    for (const auto& process : manager.processList().get()) {
      if (process->proccessId() == child.pid()) {
        return process;
      }
    }
    return nullptr;
  };
  const auto process = findChild();
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->name(), "Chess Trainer");
  EXPECT_EQ(process->executableURL(), fileUrl(child.executable().string()));
  const auto logs = output.logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), matchLine("Chess Trainer", "chess trainer")),
            logs.end());

  output.clear();
  manager.killApplication(child.pid());
  EXPECT_EQ(output.logs(),
            (std::vector<LogLine>{{"Killing application " + std::to_string(child.pid()), "info"},
                                  {"Application found. Forcing termination", "debug"}}));
  EXPECT_EQ(child.waitForEnd(), SIGKILL);

  mainQueue.advance(10s);
  EXPECT_EQ(findChild(), nullptr);
}

// Exit statuses of the reuse scenario below, which runs as the first process of a private PID
// namespace, where the test can choose the next process id.
enum ReuseOutcome {
  kReuseOk = 0,
  kReuseNotReported = 20,
  kReuseIdNotReused = 21,
  kReuseInnocentKilled = 22,
  kReuseNotLogged = 23,
};

int killAfterIdReuse() {
  FakeHttpClient http;
  FakeMainQueue rulesQueue;
  PolicyServiceClient rules{Settings{}, http, rulesQueue};
  rules.unallowedProcesses().set(rulesNamed({"Chess"}));
  ProcRunningApplications applications;
  FakeMainQueue mainQueue;
  ApplicationMonitor manager(applications, mainQueue);
  auto chess = std::make_unique<testing::SleepingChild>("Chess Trainer");
  const pid_t reported = chess->pid();
  manager.startMonitoring(rules);
  const auto& list = manager.processList().get();
  if (list.size() != 1 || list.front()->proccessId() != reported) {
    return kReuseNotReported;
  }
  chess.reset();
  std::ofstream("/proc/sys/kernel/ns_last_pid") << reported - 1;
  testing::SleepingChild innocent("Notes");
  if (innocent.pid() != reported) {
    return kReuseIdNotReused;
  }
  testing::CapturedOutput output;
  manager.killApplication(reported);
  if (!innocent.running()) {
    return kReuseInnocentKilled;
  }
  const std::vector<LogLine> expected = {
      {"Killing application " + std::to_string(reported), "info"},
      {"Cannot find application " + std::to_string(reported) + ": it has ended", "warn"}};
  return output.logs() == expected ? kReuseOk : kReuseNotLogged;
}

// A forbidden program is reported, then ends, and an innocent program gets its process id: a
// kill-program with the reported id signals nothing. Real processes in a private PID namespace,
// so that the id is reused for certain.
TEST(ApplicationMonitorRealTest, AReportedIdThatWentToAnotherProgramIsNotKilled) {
  const auto outcome = testing::runInPrivatePidNamespace(killAfterIdReuse);
  if (!outcome) {
    GTEST_SKIP() << "needs root and a machine that lets the test make a PID namespace";
  }
  EXPECT_EQ(*outcome, kReuseOk);
}

}  // namespace
}  // namespace proctor
