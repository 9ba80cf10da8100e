// The environment monitor over a fake source: answers each request, reports changes only after
// the first one, and logs each reason it cannot look once.
#include "environment/environment_monitor.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <mutex>

#include "platform/fake/fake_environment_source.h"
#include "support/captured_output.h"
#include "support/test_time.h"

namespace proctor {
namespace {

using namespace std::chrono_literals;

// Long enough that no periodic check falls within the 10 s waits, so each report a test sees comes
// from a request.
constexpr auto kNeverTicks = std::chrono::hours(1);

class EnvironmentMonitorTest : public ::testing::Test {
 protected:
  // The callback appends under m_mutex because the test thread polls reports() while the monitor
  // runs. It keeps the status only and ignores the request id.
  void start(EnvironmentMonitor& monitor) {
    monitor.start(
        [this](const EnvironmentStatus& status, const std::optional<std::string>& /*requestId*/) {
          std::lock_guard lock(m_mutex);
          m_reports.push_back(status);
        });
  }

  // Returns a copy taken under the lock, so a test can index it while further reports arrive.
  std::vector<EnvironmentStatus> reports() {
    std::lock_guard lock(m_mutex);
    return m_reports;
  }

  // Succeeds at `count` or more, so a test that needs an exact number has to check the size
  // itself.
  bool waitForReports(std::size_t count) {
    return testing::waitUntil([&] { return reports().size() >= count; }, 10s, 1ms);
  }

  testing::CapturedOutput m_output;
  // Each test's monitor is a local that refers to this source and, through its callback, to the
  // members below. It is destroyed before the fixture, so those references stay valid.
  FakeEnvironmentSource m_source;
  std::mutex m_mutex;
  std::vector<EnvironmentStatus> m_reports;
};

TEST_F(EnvironmentMonitorTest, AnswersEachRequestWithAFreshCheck) {
  m_source.setDisplays({.connected = {{.name = "eDP-1", .type = "eDP"}}});
  EnvironmentMonitor monitor(m_source, {{AgentFinding::Kind::evasion, "A tracer is attached"}},
                             kNeverTicks);
  start(monitor);
  monitor.request();
  ASSERT_TRUE(waitForReports(1));
  // Nothing was checked before the host asked.
  EXPECT_EQ(m_source.checks(), 1);
  monitor.request();
  ASSERT_TRUE(waitForReports(2));
  const auto sent = reports();
  // The source is unchanged between the two requests, so the second answer repeats the first
  // instead of being held back as no change.
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_EQ(sent[0].displayCount, 1);
  EXPECT_EQ(sent[0].agent, (EnvironmentSection{Verdict::detected, {"A tracer is attached"}}));
}

TEST_F(EnvironmentMonitorTest, AfterTheFirstRequestReportsOnlyChanges) {
  EnvironmentMonitor monitor(m_source, {}, 1ms);
  start(monitor);
  monitor.request();
  ASSERT_TRUE(waitForReports(1));
  // With a 1 ms interval several checks may already have run, so the wait counts five more from
  // here.
  const int checksBefore = m_source.checks();
  ASSERT_TRUE(testing::waitUntil([&] { return m_source.checks() >= checksBefore + 5; }, 10s, 1ms));
  EXPECT_EQ(reports().size(), 1U);

  m_source.setMachine({.processor = {true, "KVMKVMKVM"}});
  ASSERT_TRUE(waitForReports(2));
  EXPECT_EQ(reports()[1].virtualMachine.verdict, Verdict::detected);
  // Going back to the first state is a change too: a report is compared with the one before it,
  // not with the first.
  m_source.setMachine({});
  ASSERT_TRUE(waitForReports(3));
  EXPECT_EQ(reports()[2], reports()[0]);
}

TEST_F(EnvironmentMonitorTest, LogsEachReasonItCannotLookOnce) {
  m_source.setScreenCapture({.unreadable = "X11 session: programs can capture the screen"});
  m_source.setDisplays({.unreadable = "No graphics cards"});
  EnvironmentMonitor monitor(m_source, {}, 1ms);
  start(monitor);
  monitor.request();
  ASSERT_TRUE(waitForReports(1));
  // Five checks meet the same two reasons, which gives a repeated log line the chance to show up.
  ASSERT_TRUE(testing::waitUntil([&] { return m_source.checks() >= 5; }, 10s, 1ms));
  const auto logs = m_output.logTexts();
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       "Environment check of screen capture cannot look: X11 session: programs "
                       "can capture the screen"),
            1);
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       "Environment check of displays cannot look: No graphics cards"),
            1);
}

}  // namespace
}  // namespace proctor
