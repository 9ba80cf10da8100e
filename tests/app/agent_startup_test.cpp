// The agent without any display: Qt's core application only, and one warning instead of the
// status item.
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "support/agent/agent_process.h"
#include "support/test_time.h"

namespace proctor {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;

TEST(HeadlessAgentTest, WarnsOnceWhereTheStatusItemWouldBeAndKeepsRunning) {
  AgentProcess agent;
  const auto started = agent.waitForLog("Starting proctoring...");
  ASSERT_TRUE(started);
  const auto warned =
      agent.waitForLog("No graphical display: running without the status item", 10s, *started);
  ASSERT_TRUE(warned);
  agent.closeInput();
  std::this_thread::sleep_for(testing::scaled(300ms));
  EXPECT_TRUE(agent.isRunning());
  EXPECT_FALSE(
      agent.waitForLog("No graphical display: running without the status item", 0ms, *warned + 1));
  EXPECT_EQ(agent.standardError(), "");
}

}  // namespace
}  // namespace proctor
