// Whole conversations with the real agent binary, as a host holds them, against the local HTTPS
// policy service and a private PulseAudio daemon.
#include <simdjson.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/agent/agent_fixture.h"
#include "support/pulse/test_devices.h"
#include "support/sleeping_child.h"

namespace proctor {
namespace {

using testing::AgentProcess;
using testing::kUsbHeadset;
using testing::kUsbSink;
using testing::SleepingChild;
using namespace std::chrono_literals;

// The process monitor's period, with room for a loaded machine.
constexpr auto kTick = 25s;

struct Line {
  std::string kind;  // "log" or the application message's type
  std::string text;  // the log text, or the whole line
};

Line describe(std::string_view raw) {
  simdjson::dom::parser parser;
  simdjson::dom::element element;
  EXPECT_EQ(parser.parse(raw.data(), raw.size()).get(element), simdjson::SUCCESS) << raw;
  if (std::string_view(element["type"]) == "log.message") {
    return {"log", std::string(std::string_view(element["data"]["message"]))};
  }
  return {std::string(std::string_view(element["data"]["type"])), std::string(raw)};
}

bool isAppMessage(std::string_view raw, std::string_view type) {
  const Line line = describe(raw);
  return line.kind == type;
}

std::size_t payloadSize(std::string_view raw) {
  simdjson::dom::parser parser;
  return simdjson::dom::array(parser.parse(raw.data(), raw.size())["data"]["payload"]).size();
}

class HostConversationTest : public testing::AgentFixture {
 protected:
  std::unique_ptr<AgentProcess> startAgent(const std::vector<std::string>& extraEnvironment = {}) {
    auto options = agentOptions(extraEnvironment);
    options.workingDirectory = m_workingDirectory.string();
    return testing::startAgent(options);
  }

  // The index of the next application message of `type` from `from` on.
  std::optional<std::size_t> waitForApp(AgentProcess& agent,
                                        std::string_view type,
                                        std::size_t from,
                                        std::chrono::milliseconds timeout = 10s) {
    return agent.waitForLine([&](std::string_view raw) { return isAppMessage(raw, type); }, timeout,
                             from);
  }

  std::vector<std::string> appMessagesFrom(AgentProcess& agent, std::size_t from) {
    std::vector<std::string> messages;
    const auto lines = agent.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (describe(lines[i]).kind != "log") {
        messages.push_back(lines[i]);
      }
    }
    return messages;
  }

  std::filesystem::path m_workingDirectory = std::filesystem::temp_directory_path();
};

TEST_F(HostConversationTest, QueriesAreAnsweredBeforeConnectedAndChangesOnlyLogged) {
  ASSERT_TRUE(speakersAsDefault());
  auto agent = startAgent();

  agent->send(R"({"type":"app.message","data":{"type":"current-path"}})");
  agent->send(R"({"type":"app.message","data":{"type":"current-version"}})");
  const auto path = waitForApp(*agent, "current-path", 0);
  const auto version = waitForApp(*agent, "current-version", 0);
  ASSERT_TRUE(path && version);
  const auto lines = agent->lines();
  EXPECT_NE(lines[*path].find(R"(\/)"), std::string::npos) << "slashes are escaped on the wire";
  simdjson::dom::parser parser;
  EXPECT_EQ(std::string_view(parser.parse(lines[*path])["data"]["payload"]),
            m_workingDirectory.string());
  EXPECT_EQ(lines[*version],
            R"({"type":"app.message","data":{"type":"current-version","payload":"0.1.0"}})");

  const std::size_t mark = agent->lines().size();
  ASSERT_TRUE(m_daemon.loadNullSink(kUsbSink, kUsbHeadset));
  ASSERT_TRUE(m_daemon.setDefaultSink(kUsbSink));
  ASSERT_TRUE(agent->waitForLog("Device list changed: 2", 10s, mark));
  ASSERT_TRUE(agent->waitForLog("Checking ", 10s, mark, /*prefix=*/true));

  agent->send(R"({"type":"app.message","data":{"type":"request-available-devices"}})");
  const auto devices = waitForApp(*agent, "available-devices", mark);
  ASSERT_TRUE(devices);
  EXPECT_EQ(payloadSize(agent->lines()[*devices]), 2u);
  EXPECT_EQ(appMessagesFrom(*agent, mark).size(), 1u) << "nothing but the answer before connected";
}

TEST_F(HostConversationTest, AvailableDevicesIsEmptyWithoutAnySoundDevice) {
  m_daemon.stop();
  auto agent = startAgent();
  agent->send(R"({"type":"app.message","data":{"type":"request-available-devices"}})");
  const auto devices = waitForApp(*agent, "available-devices", 0);
  ASSERT_TRUE(devices);
  EXPECT_EQ(agent->lines()[*devices],
            R"({"type":"app.message","data":{"type":"available-devices","payload":[]}})");
}

TEST_F(HostConversationTest, MalformedAndWrongTypedCommandsGetNoReply) {
  auto agent = startAgent();
  const std::size_t mark = agent->lines().size();
  for (const char* line : {R"({"type":"app.message","data":"connected"})",
                           R"({"type":"app.message","data":{"type":7}})",
                           R"({"type":["app.message"],"data":{"type":"connected"}})",
                           R"({"type":"app.message","data":{"type":"kill-program","payload":"1"}})",
                           R"({"type":"app.message","data":{"type":"kill-program","payload":1.5}})",
                           R"({"type":"app.message","data":{}})", "not json", "[1,2]", "42"}) {
    agent->send(line);
  }
  agent->send(R"({"type":"app.message","data":{"type":"current-version"}})");
  ASSERT_TRUE(waitForApp(*agent, "current-version", mark));
  EXPECT_EQ(appMessagesFrom(*agent, mark).size(), 1u);
  EXPECT_TRUE(agent->isRunning());
}

// One connected session from start to the end of input: the reports on "connected", a new
// default device, a fourth forbidden application, a kill, and reports after input has ended.
TEST_F(HostConversationTest, ConnectedHostReceivesEveryReport) {
  ASSERT_TRUE(speakersAsDefault());
  std::vector<std::unique_ptr<SleepingChild>> children;
  for (const char* suffix : {"", " Trainer", " (Beta)"}) {
    children.push_back(std::make_unique<SleepingChild>(m_rule + suffix));
  }
  auto agent = startAgent();

  // The rules arrive after the first update; the next tick matches the three children.
  std::optional<std::size_t> match = 0;
  for (int matched = 0; matched < 3; ++matched) {
    match = agent->waitForLog("App '", kTick, *match + (matched > 0 ? 1 : 0), /*prefix=*/true);
    ASSERT_TRUE(match);
  }
  ASSERT_TRUE(agent->waitForLog("Updated!", 10s, *match));
  const std::size_t beforeConnected = agent->lines().size();
  agent->send(R"({"type":"app.message","data":{"type":"connected"}})");
  const auto firstList = waitForApp(*agent, "forbidden-program", beforeConnected);
  ASSERT_TRUE(firstList);
  std::vector<std::string> sequence;
  {
    const auto lines = agent->lines();
    for (std::size_t i = beforeConnected; i <= *firstList; ++i) {
      const Line line = describe(lines[i]);
      if (line.kind != "log" || line.text.rfind("Proctoring", 0) == 0 ||
          line.text.rfind("Se", 0) == 0) {
        sequence.push_back(line.kind == "log" ? line.text : line.kind);
      }
    }
    EXPECT_EQ(sequence,
              (std::vector<std::string>{"Proctoring stdin message received: new client connected",
                                        "Sending device list", "device-status",
                                        "Seding process list", "forbidden-program"}));
    EXPECT_EQ(payloadSize(lines[*firstList]), 3u);
  }

  // A USB headset becomes the default: its status carries the registry's approval.
  std::size_t mark = agent->lines().size();
  ASSERT_TRUE(m_daemon.loadNullSink(kUsbSink, kUsbHeadset));
  ASSERT_TRUE(m_daemon.setDefaultSink(kUsbSink));
  std::optional<std::size_t> status;
  for (auto next = waitForApp(*agent, "device-status", mark); next;
       next = waitForApp(*agent, "device-status", *next + 1, 2s)) {
    status = next;
  }
  ASSERT_TRUE(status);
  simdjson::dom::parser parser;
  simdjson::dom::object payload = parser.parse(agent->lines()[*status])["data"]["payload"];
  EXPECT_EQ(payload.size(), 9u);
  EXPECT_EQ(std::string_view(payload["unmanagedId"]), kUsbSink);
  EXPECT_EQ(std::string_view(payload["name"]), "Acme USB Headset");
  EXPECT_EQ(std::string_view(payload["shortName"]), "Acme");
  EXPECT_NE(std::string_view(payload["id"]), "0");
  EXPECT_TRUE(bool(payload["isAuthorized"]));
  EXPECT_EQ(std::string_view(payload["vendorId"]), "0D8C");
  EXPECT_EQ(std::string_view(payload["productId"]), "0014");
  EXPECT_EQ(std::string_view(payload["deviceWebName"]), "Acme USB Headset (0d8c:0014)");
  // A new default is announced before its active flag is raised, so the status may still read
  // it as inactive; the device list shows the flags once the switch is done.
  agent->send(R"({"type":"app.message","data":{"type":"request-available-devices"}})");
  const auto devices = waitForApp(*agent, "available-devices", *status);
  ASSERT_TRUE(devices);
  simdjson::dom::array entries = parser.parse(agent->lines()[*devices])["data"]["payload"];
  ASSERT_EQ(entries.size(), 2u);
  for (simdjson::dom::object entry : entries) {
    EXPECT_EQ(bool(entry["isActive"]), std::string_view(entry["unmanagedId"]) == kUsbSink);
  }

  // A fourth forbidden application is reported at the next tick.
  mark = agent->lines().size();
  children.push_back(std::make_unique<SleepingChild>(m_rule + " Puzzles"));
  auto list = waitForApp(*agent, "forbidden-program", mark, kTick);
  ASSERT_TRUE(list);
  EXPECT_EQ(payloadSize(agent->lines()[*list]), 4u);

  // The host ends one; no message answers the command, the next tick reports three.
  mark = agent->lines().size();
  agent->send(R"({"type":"app.message","data":{"type":"kill-program","payload":)" +
              std::to_string(children.back()->pid()) + "}}");
  ASSERT_TRUE(agent->waitForLog("Application found. Forcing termination", 10s, mark));
  EXPECT_EQ(children.back()->waitForEnd(), SIGKILL);
  list = waitForApp(*agent, "forbidden-program", mark, kTick);
  ASSERT_TRUE(list);
  EXPECT_EQ(payloadSize(agent->lines()[*list]), 3u);
  for (const auto& message : appMessagesFrom(*agent, mark)) {
    EXPECT_TRUE(isAppMessage(message, "forbidden-program")) << message;
  }

  // After the end of input the agent keeps reporting.
  agent->closeInput();
  ASSERT_TRUE(agent->waitForLog("Input source cancelled"));
  mark = agent->lines().size();
  children.front().reset();
  list = waitForApp(*agent, "forbidden-program", mark, kTick);
  ASSERT_TRUE(list);
  EXPECT_EQ(payloadSize(agent->lines()[*list]), 2u);
  EXPECT_TRUE(agent->isRunning());
}

}  // namespace
}  // namespace proctor
