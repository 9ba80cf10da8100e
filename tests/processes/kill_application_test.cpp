/*
 * Checks ApplicationMonitor::killApplication from two sides. A table of cases runs it over a fake
 * application list and compares the log lines and the termination requests that reach the fake
 * system. Two further tests run it over the real process list with child programs and look at
 * which processes are still alive. Both sides share the helpers that spell out the expected log
 * lines.
 */
#include <csignal>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "platform/fake/fake_main_queue.h"
#include "platform/fake/fake_running_applications.h"
#include "platform/linux/procfs/proc_running_applications.h"
#include "processes/application_monitor.h"
#include "support/captured_output.h"
#include "support/child_program.h"
#include "support/sleeping_child.h"

namespace proctor {
namespace {

using testing::LogLine;

const LogLine kFound{"Application found. Forcing termination", "debug"};
const LogLine kRefused{"Error terminanting the application. Not allowed to.", "warn"};

// Expected first for every id, even 0, -1 and ids that are not listed, because the attempt is
// logged before anything is decided about it.
LogLine killing(std::int32_t processId) {
  return {"Killing application " + std::to_string(processId), "info"};
}

LogLine sparing(std::int32_t processId) {
  return {"Not killing application " + std::to_string(processId) + ": it is this agent or its host",
          "warn"};
}

// Gives each fake process its own start time, so 20 starts at 1020 and 22 at 1022. A request can
// then be checked for the right time, and the old ancestor recorded as id 22 with time 7 differs
// from the listed 22 by its start time alone.
std::uint64_t startTimeOf(std::int32_t processId) {
  return 1000 + static_cast<std::uint64_t>(processId);
}

LogLine startedFrom(std::int32_t processId) {
  return {"Not killing application " + std::to_string(processId) +
              ": the exam client was started from it",
          "warn"};
}

// Application 20 has two more processes, 21 and 22.
ApplicationInfo listed(std::int32_t processId) {
  ApplicationInfo application;
  application.processId = processId;
  application.localizedName = "App " + std::to_string(processId);
  application.startTime = startTimeOf(processId);
  if (processId == 20) {
    application.members = {{21, startTimeOf(21)}, {22, startTimeOf(22)}};
  }
  return application;
}

TEST(KillApplicationTest, SignalsOnlyAnApplicationOfAFreshListAndLogsEachStep) {
  // `result` is what the fake answers to a request, `logs` the exact lines in order, and
  // `requests` the ids that reach the fake. Only a refusal adds a line after kFound; an
  // application that is already gone logs the same as an accepted request.
  const struct {
    const char* description;
    std::int32_t processId;
    TerminationResult result;
    std::vector<LogLine> logs;
    std::vector<std::int32_t> requests;
  } kCases[] = {
      {"accepted", 20, TerminationResult::requested, {killing(20), kFound}, {20}},
      {"refused", 20, TerminationResult::refused, {killing(20), kFound, kRefused}, {20}},
      {"gone meanwhile", 20, TerminationResult::gone, {killing(20), kFound}, {20}},
      {"a process that does not lead its application",
       22,
       TerminationResult::requested,
       {killing(22), kFound},
       {22}},
      {"not listed", 23, TerminationResult::requested, {killing(23)}, {}},
      {"zero", 0, TerminationResult::requested, {killing(0)}, {}},
      {"negative", -1, TerminationResult::requested, {killing(-1)}, {}},
      {"the agent itself", 10, TerminationResult::requested, {killing(10), sparing(10)}, {}},
      {"its host", 30, TerminationResult::requested, {killing(30), sparing(30)}, {}},
      {"an application the host was started from",
       50,
       TerminationResult::requested,
       {killing(50), startedFrom(50)},
       {}},
  };
  // Each case builds its own output, fakes and monitor, so the counts checked below start from
  // zero.
  for (const auto& testCase : kCases) {
    SCOPED_TRACE(testCase.description);
    testing::CapturedOutput output;
    FakeRunningApplications applications;
    applications.setApplications({listed(10), listed(20), listed(30), listed(50)});
    // The agent is 10, its host 30, and the host was started from 50; an ancestor that had id
    // 22 has ended, and 22 is another process now.
    applications.setOwnLineage(
        {{10, startTimeOf(10)}, {30, startTimeOf(30)}, {50, startTimeOf(50)}, {22, 7}});
    // Set even where no request is expected. In those cases the empty `requests` column shows that
    // the system was not asked.
    applications.setTerminationResult(testCase.processId, testCase.result);
    FakeMainQueue mainQueue;
    ApplicationMonitor manager(applications, mainQueue);

    manager.killApplication(testCase.processId);

    EXPECT_EQ(output.logs(), testCase.logs);
    std::vector<std::int32_t> requests;
    for (const auto& request : applications.terminationRequests()) {
      // The whole listed application goes to the system, start times included; a process that
      // does not lead one goes alone.
      EXPECT_EQ(request.startTime, startTimeOf(request.processId));
      // Only 20 has members, so its request must carry 21 and 22, while the request for 22 must
      // carry none.
      EXPECT_EQ(request.members,
                request.processId == 20 ? listed(20).members : std::vector<ProcessIdentity>{});
      requests.push_back(request.processId);
    }
    EXPECT_EQ(requests, testCase.requests);
    // One listing per call, also for 0 and -1. The next two checks show that this listing is
    // neither published as the monitor's process list nor followed by work on the main queue.
    EXPECT_EQ(applications.listCount(), 1u);
    EXPECT_TRUE(manager.processList().get().empty());
    EXPECT_EQ(mainQueue.pendingCount(), 0u);
  }
}

TEST(KillApplicationTest, EndsEveryProcessOfARealApplicationOrOneHelperAlone) {
  testing::ForkingProgram browser("Browser Trainer", 2);
  testing::ForkingProgram other("Browser Trainer", 2);
  ProcRunningApplications applications;
  FakeMainQueue mainQueue;
  ApplicationMonitor manager(applications, mainQueue);
  testing::CapturedOutput output;

  // Killing a helper must leave its parent and its sibling helper running.
  const int helper = other.helpers()[0];
  manager.killApplication(helper);
  EXPECT_TRUE(testing::ForkingProgram::allGone({helper}));
  EXPECT_TRUE(testing::ForkingProgram::alive(other.pid()));
  EXPECT_TRUE(testing::ForkingProgram::alive(other.helpers()[1]));

  // Drops the lines of the helper's kill, so that the comparison below sees the second call alone.
  output.clear();
  manager.killApplication(browser.pid());
  // One request, logged once, for the whole application.
  EXPECT_EQ(output.logs(), (std::vector<LogLine>{killing(browser.pid()), kFound}));
  EXPECT_TRUE(testing::ForkingProgram::allGone(
      {browser.pid(), browser.helpers()[0], browser.helpers()[1]}));
  // Both programs carry the same name, so the survival of this one shows that the kill goes by
  // process id and not by name.
  EXPECT_TRUE(testing::ForkingProgram::alive(other.pid()));
}

TEST(KillApplicationTest, EndsARealChildAndNothingElse) {
  testing::SleepingChild child("Chess Trainer");
  testing::SleepingChild bystander("Chess Trainer");
  ProcRunningApplications applications;
  FakeMainQueue mainQueue;
  ApplicationMonitor manager(applications, mainQueue);
  testing::CapturedOutput output;

  // None of these three ids may lead to a signal. To kill(), 0 would mean the caller's own process
  // group and -1 every process it may signal, so passing them on would reach far beyond one
  // application.
  const int unused = testing::unusedProcessId();
  manager.killApplication(unused);
  manager.killApplication(0);
  manager.killApplication(-1);
  EXPECT_EQ(output.logs(), (std::vector<LogLine>{killing(unused), killing(0), killing(-1)}));
  EXPECT_TRUE(child.running());
  EXPECT_TRUE(bystander.running());

  output.clear();
  manager.killApplication(child.pid());
  EXPECT_EQ(output.logs(), (std::vector<LogLine>{killing(child.pid()), kFound}));
  // The child must have ended by SIGKILL itself, not by an exit of its own.
  EXPECT_EQ(child.waitForEnd(), SIGKILL);
  EXPECT_TRUE(bystander.running());
}

}  // namespace
}  // namespace proctor
