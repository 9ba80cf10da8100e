// A host that misuses the channel: it closes the agent's standard output or its standard
// input, floods the input with a million lines, or asks to end an application that has already
// exited. The agent keeps running and does what is still asked of it, and nothing more.
#include <signal.h>
#include <simdjson.h>

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/agent/agent_fixture.h"
#include "support/pulse/test_devices.h"
#include "support/sleeping_child.h"
#include "support/test_time.h"

namespace proctor {
namespace {

using testing::AgentProcess;
using testing::kUsbHeadset;
using testing::kUsbSink;
using testing::SleepingChild;
using namespace std::chrono_literals;

// The process monitor's period, with room for a loaded machine.
constexpr auto kTick = 25s;

// The signal that ended `child`, or none when it still runs after `timeout`.
std::optional<int> waitForEnd(SleepingChild& child, std::chrono::milliseconds timeout) {
  const auto deadline = testing::deadlineAfter(timeout);
  while (child.running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
  return child.waitForEnd();
}

class HostChannelFaultTest : public testing::AgentFixture {
 protected:
  // Waits until the rules have arrived, then connects as the host does.
  void connect(AgentProcess& agent) {
    ASSERT_TRUE(agent.waitForLog("Value=[{", 20s, 0, /*prefix=*/true));
    const std::size_t mark = agent.lines().size();
    agent.send(testing::hostCommand("connected"));
    ASSERT_TRUE(testing::waitForReport(agent, "forbidden-program", mark));
  }
};

// Every line the agent writes after the host closed its end fails with EPIPE; the agent reads
// on and still ends the applications it is asked to.
TEST_F(HostChannelFaultTest, AfterTheHostClosesTheOutputTheAgentStillKills) {
  SleepingChild first(m_rule);
  SleepingChild second(m_rule + " Trainer");
  auto agent = startAgent();
  connect(*agent);
  agent->closeOutput();

  agent->send(testing::hostCommand("kill-program", std::to_string(first.pid())));
  EXPECT_EQ(waitForEnd(first, 10s), SIGKILL);
  for (int i = 0; i < 200; ++i) {
    agent->send(testing::hostCommand(i % 2 == 0 ? "current-version" : "request-available-devices"));
  }
  agent->send(testing::hostCommand("kill-program", std::to_string(second.pid())));
  EXPECT_EQ(waitForEnd(second, 10s), SIGKILL);
  // Past at least one update, whose reports also go into the closed pipe.
  std::this_thread::sleep_for(11s);
  EXPECT_TRUE(agent->isRunning()) << agent->standardError();
}

// After the end of input the agent goes on reporting a new default device and a new forbidden
// application.
TEST_F(HostChannelFaultTest, AfterTheHostClosesTheInputTheAgentKeepsReporting) {
  ASSERT_TRUE(speakersAsDefault());
  auto agent = startAgent();
  connect(*agent);
  agent->closeInput();
  ASSERT_TRUE(agent->waitForLog("Input source cancelled"));

  std::size_t mark = agent->lines().size();
  ASSERT_TRUE(m_daemon.loadNullSink(kUsbSink, kUsbHeadset));
  ASSERT_TRUE(m_daemon.setDefaultSink(kUsbSink));
  const auto headsetStatus = agent->waitForLine(
      [](std::string_view raw) {
        const auto line = testing::parseAgentLine(raw);
        return line && line->kind == "device-status" &&
               testing::reportedDeviceStatus(raw).unmanagedId == kUsbSink;
      },
      10s, mark);
  ASSERT_TRUE(headsetStatus);
  EXPECT_TRUE(testing::reportedDeviceStatus(agent->lines()[*headsetStatus]).isAuthorized);

  mark = agent->lines().size();
  SleepingChild child(m_rule);
  const auto list = testing::waitForReport(*agent, "forbidden-program", mark, kTick);
  ASSERT_TRUE(list);
  const auto processes = testing::reportedProcesses(agent->lines()[*list]);
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_EQ(processes.front().id, std::to_string(child.pid()));
  EXPECT_TRUE(agent->isRunning()) << agent->standardError();
}

// The host asks to end an application that has exited since it was reported: the agent looks
// for it, finds nothing and signals no other process.
TEST_F(HostChannelFaultTest, KillingAnApplicationThatHasExitedSignalsNothingElse) {
  auto gone = std::make_unique<SleepingChild>(m_rule + " Gone");
  SleepingChild stays(m_rule + " Stays");
  const pid_t goneId = gone->pid();
  std::vector<std::string> children = {std::to_string(goneId), std::to_string(stays.pid())};
  std::sort(children.begin(), children.end());
  auto agent = startAgent();
  agent->send(testing::hostCommand("connected"));
  // The rules arrive after the first update, so the reports before the next tick hold neither
  // child; and a match is logged before the list that holds it is published.
  const auto both = agent->waitForLine(
      [&](std::string_view raw) {
        const auto line = testing::parseAgentLine(raw);
        if (!line || line->kind != "forbidden-program") {
          return false;
        }
        std::vector<std::string> ids;
        for (const auto& process : testing::reportedProcesses(raw)) {
          ids.push_back(process.id);
        }
        std::sort(ids.begin(), ids.end());
        return ids == children;
      },
      kTick);
  ASSERT_TRUE(both) << "no report held both children";

  ASSERT_EQ(::kill(goneId, SIGKILL), 0);
  EXPECT_EQ(gone->waitForEnd(), SIGKILL);
  gone.reset();
  const std::size_t mark = agent->lines().size();
  agent->send(testing::hostCommand("kill-program", std::to_string(goneId)));
  ASSERT_TRUE(agent->waitForLog("Killing application " + std::to_string(goneId), 10s, mark));
  // Commands are handled one at a time, in order: once this is answered the kill is over.
  ASSERT_TRUE(testing::answersQueries(*agent));
  const auto lines = agent->lines();
  for (std::size_t i = mark; i < lines.size(); ++i) {
    const auto line = testing::parseAgentLine(lines[i]);
    ASSERT_TRUE(line);
    EXPECT_NE(line->text, "Application found. Forcing termination");
    EXPECT_NE(line->text, "Error terminanting the application. Not allowed to.");
  }
  EXPECT_TRUE(stays.running());
}

// A million lines written as fast as the pipe takes them: arrays (dropped without a word),
// malformed lines, long objects that are no command, and every hundredth line a query. Each
// query is echoed and answered, in the order it was sent, before the next one.
TEST(HostChannelFloodTest, EveryQueryAmongAMillionLinesIsAnsweredInOrder) {
  constexpr int kLines = 1'000'000;
  constexpr int kQueryEvery = 100;
  const std::string padding(8000, 'p');
  struct Query {
    const char* command;
    const char* answer;
  };
  constexpr Query kQueries[] = {{"current-version", "current-version"},
                                {"current-path", "current-path"},
                                {"request-available-devices", "available-devices"}};

  AgentProcess agent;
  ASSERT_TRUE(agent.waitForLog("Starting proctoring..."));
  std::vector<std::string> expectedAnswers;
  std::string block;
  for (int i = 0; i < kLines; ++i) {
    if (i % kQueryEvery == 0) {
      const int sequence = i / kQueryEvery;
      const Query& query = kQueries[sequence % std::size(kQueries)];
      block += R"({"type":"app.message","data":{"type":")" + std::string(query.command) +
               R"(","sequence":)" + std::to_string(sequence) + "}}";
      expectedAnswers.emplace_back(query.answer);
    } else if (i % kQueryEvery == 50) {
      block += R"({"type":"app.message","data":{"type":"current-version")";
    } else if (i % 1000 == 25) {
      block += R"({"type":"log.message","padding":")" + padding + "\"}";
    } else {
      block += "[0,1]";
    }
    if (block.size() > (1 << 20) || i + 1 == kLines) {
      agent.send(block);
      block.clear();
    } else {
      block += '\n';
    }
  }
  // The last query's echo (its quotes escaped in the log line), then its answer.
  const auto lastEcho = R"(\"sequence\":)" + std::to_string(expectedAnswers.size() - 1) + "}}";
  const auto echo = agent.waitForLine(
      [&](std::string_view raw) { return raw.find(lastEcho) != std::string_view::npos; }, 300s);
  ASSERT_TRUE(echo);
  ASSERT_TRUE(testing::waitForReport(agent, expectedAnswers.back(), *echo, 30s));

  // Walks the echoes of the queries and the answers in output order.
  const auto lines = agent.lines();
  std::size_t echoed = 0;
  std::size_t answered = 0;
  simdjson::dom::parser parser;
  for (const auto& raw : lines) {
    const auto line = testing::parseAgentLine(raw);
    ASSERT_TRUE(line) << raw;
    if (line->kind == "log") {
      constexpr std::string_view kEcho = "Input received from stdin: ";
      if (!line->text.starts_with(kEcho)) {
        continue;
      }
      std::int64_t sequence = -1;
      const std::string echo = line->text.substr(kEcho.size());
      if (parser.parse(echo)["data"]["sequence"].get(sequence) != simdjson::SUCCESS) {
        continue;  // an object that is no query
      }
      ASSERT_EQ(sequence, static_cast<std::int64_t>(echoed)) << "echoes out of order";
      ASSERT_EQ(answered, echoed) << "query " << echoed - 1 << " was not answered before the next";
      ++echoed;
    } else {
      ASSERT_LT(answered, expectedAnswers.size()) << raw;
      ASSERT_EQ(line->kind, expectedAnswers[answered]) << "answer " << answered;
      ++answered;
      ASSERT_EQ(answered, echoed) << "an answer came before its query's echo";
    }
  }
  EXPECT_EQ(echoed, expectedAnswers.size());
  EXPECT_EQ(answered, expectedAnswers.size());
  EXPECT_TRUE(agent.isRunning()) << agent.standardError();
}

}  // namespace
}  // namespace proctor
