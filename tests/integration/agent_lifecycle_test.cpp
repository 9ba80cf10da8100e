// The real agent binary driven over pipes: start-up, echo, and surviving a host that goes away.
#include <simdjson.h>

#include <gtest/gtest.h>
#include <string>

#include "support/agent/agent_process.h"
#include "support/test_time.h"

namespace proctor {
namespace {

using testing::AgentProcess;
using namespace std::chrono_literals;

constexpr auto kStartingLine =
    R"({"type":"log.message","data":{"message":"Starting proctoring...","level":"info"}})";

TEST(AgentLifecycleTest, FirstLineIsTheStartLogThenEchoesWhatItReceives) {
  AgentProcess agent;
  ASSERT_TRUE(agent.waitForLine([](std::string_view) { return true; }));
  EXPECT_EQ(agent.lines().front(), kStartingLine);

  agent.send(R"({"type":"app.message", "data":{"type":"unknown-command"}})");
  EXPECT_TRUE(agent.waitForLog(
      R"(Input received from stdin: {"type":"app.message","data":{"type":"unknown-command"}})"));
}

TEST(AgentLifecycleTest, KeepsRunningAfterStandardInputCloses) {
  AgentProcess agent;
  ASSERT_TRUE(agent.waitForLog("Starting proctoring..."));
  agent.closeInput();
  ASSERT_TRUE(agent.waitForLog("Input source cancelled"));
  std::this_thread::sleep_for(testing::scaled(300ms));
  EXPECT_TRUE(agent.isRunning());
}

TEST(AgentLifecycleTest, SurvivesItsStandardOutputBeingClosed) {
  AgentProcess agent;
  ASSERT_TRUE(agent.waitForLog("Starting proctoring..."));
  agent.closeOutput();
  // Each line makes the agent write an echo into the closed pipe.
  for (int i = 0; i < 50; ++i) {
    agent.send(R"({"type":"app.message","data":{"type":"current-version"}})");
  }
  std::this_thread::sleep_for(testing::scaled(300ms));
  EXPECT_TRUE(agent.isRunning()) << agent.standardError();
}

// A host that is killed closes both ends of the channel: the agent ends with status 0 at the
// first line it cannot write, whichever end it finds closed first. Its next line comes within
// one 10-second process-list round.
TEST(AgentLifecycleTest, EndsWithItsHost) {
  for (const bool inputFirst : {true, false}) {
    SCOPED_TRACE(inputFirst ? "input closed first" : "output closed first");
    AgentProcess agent;
    ASSERT_TRUE(agent.waitForLog("Starting proctoring..."));
    if (inputFirst) {
      agent.closeInput();
      ASSERT_TRUE(agent.waitForLog("Input source cancelled"));
      agent.closeOutput();
    } else {
      agent.closeOutput();
      agent.closeInput();
    }
    EXPECT_EQ(agent.waitForExit(20s), 0) << agent.standardError();
  }
}

}  // namespace
}  // namespace proctor
