// A hostile environment around the agent: servers that reflect the request and its credentials,
// proxies set in the environment, inputs of 16 MiB, standard descriptors closed at start, a
// non-blocking output pipe, payloads that only round to a process id, duplicate keys, a removed
// working directory, numbers beyond every parser's range and a byte-order mark.
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fault_proxy.h"
#include "support/agent/agent_process.h"
#include "support/agent/agent_reports.h"
#include "support/policy/local_policy_service.h"
#include "support/resident_memory.h"
#include "support/test_time.h"

namespace proctor {
namespace {

using testing::AgentProcess;
using testing::FaultProxy;
using testing::LocalPolicyService;
using namespace std::chrono_literals;

constexpr auto kRulesPath = "/v1/unallowed-processes";
// How much of a text from outside one log line quotes.
constexpr std::size_t kQuotedBytes = 64 * 1024;
// Past a quote of kQuotedBytes: "\u2026 (N bytes)", and what closes the line.
constexpr std::size_t kQuoteSlack = 64;

// The log text of line `index`.
std::string logText(const AgentProcess& agent, std::size_t index) {
  const auto line = testing::parseAgentLine(agent.lines().at(index));
  return line ? line->text : std::string();
}

struct EchoCase {
  const char* label;
  int status;
  // The log line that quotes the reply body, up to the body.
  const char* quotePrefix;
  // How much of the body it quotes: an error body only its start, as it may echo the request
  // in a form the masking cannot recognise.
  std::size_t quotedBytes;
};

class EchoingServerTest : public ::testing::TestWithParam<EchoCase> {};

// The reply reflects the request with its Authorization and X-Authorization headers, as text,
// as JSON and percent-encoded, and then runs on for 100 KiB. The body is quoted capped, and no
// line holds the token, the key or the client secret (every run is scanned for them).
TEST_P(EchoingServerTest, QuotesTheBodyCappedAndWithoutSecrets) {
  LocalPolicyService service;
  const std::string padding(100 * 1024, 'p');
  service.queueReply(kRulesPath,
                     {.status = GetParam().status, .body = padding, .echoRequest = true});
  AgentProcess::Options options;
  options.environment = testing::agentEnvironment(service);
  AgentProcess agent(options);
  const auto quote = agent.waitForLog(GetParam().quotePrefix, 20s, 0, /*prefix=*/true);
  ASSERT_TRUE(quote);
  const std::string text = logText(agent, *quote);
  if (GetParam().quotedBytes == kQuotedBytes) {
    EXPECT_NE(text.find("Authorization: Bearer ***"), std::string::npos) << text.substr(0, 2000);
    EXPECT_NE(text.find("X-Authorization: ***"), std::string::npos) << text.substr(0, 2000);
    EXPECT_NE(text.find(R"("Authorization":"Bearer ***")"), std::string::npos);
    EXPECT_NE(text.find("Authorization=Bearer%20***"), std::string::npos);
  }
  EXPECT_LE(text.size(),
            std::string_view(GetParam().quotePrefix).size() + GetParam().quotedBytes + kQuoteSlack);
  EXPECT_NE(text.find("\u2026 ("), std::string::npos);
  EXPECT_TRUE(text.ends_with(" bytes)") || text.ends_with(" bytes))")) << text.substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(Replies,
                         EchoingServerTest,
                         ::testing::Values(EchoCase{"error_page", 502,
                                                    "Request returned with status: 502 and data: ",
                                                    200},
                                           EchoCase{"success", 200, "Value=", kQuotedBytes}),
                         [](const auto& info) { return std::string(info.param.label); });

class LoopbackProxyTest : public ::testing::TestWithParam<const char*> {};

// Plain http is allowed to a loopback host only, so that nothing leaves the machine; a proxy from
// the environment must not carry the request (and the client secret) off it.
TEST_P(LoopbackProxyTest, RequestsGoStraightToTheLoopbackHost) {
  LocalPolicyService service;
  FaultProxy server(testing::unusedLoopbackPort());
  FaultProxy proxy(testing::unusedLoopbackPort());
  server.setMode(FaultProxy::Mode::silent);
  proxy.setMode(FaultProxy::Mode::silent);
  const std::string serverUrl =
      "http://" + std::string(GetParam()) + ":" + std::to_string(server.port());
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  AgentProcess::Options options;
  options.environment = testing::agentEnvironment(service);
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    options.environment.push_back(std::string(name) + "=" + proxyUrl);
  }
  options.environment.push_back("PROCTOR_IDENTITY_PROVIDER_URL=" + serverUrl);
  options.environment.push_back("PROCTOR_POLICY_SERVICE_URL=" + serverUrl);
  AgentProcess agent(options);
  const auto deadline = testing::deadlineAfter(20s);
  while (server.connectionsAccepted() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(server.connectionsAccepted(), 0);
  EXPECT_EQ(proxy.connectionsAccepted(), 0);
}

INSTANTIATE_TEST_SUITE_P(Hosts,
                         LoopbackProxyTest,
                         ::testing::Values("localhost", "127.0.0.1"),
                         [](const auto& info) {
                           return std::string(info.index == 0 ? "localhost" : "ipv4");
                         });

// Whether the agent's resident memory is below `kilobytes` now or within a short while: the
// memory of a reply goes when the main thread is done with it, in no order with the host's
// queries.
bool residentFallsBelow(const AgentProcess& agent, long kilobytes) {
  const auto deadline = testing::deadlineAfter(5s);
  while (agent.residentKilobytes() >= kilobytes) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "resident memory stays at " << agent.residentKilobytes() << " kB";
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// After each input of 16 MiB the agent gives the memory back within one more line, and the log
// line quoting it stays small.
TEST(LargeInputTest, MemoryIsGivenBackAndQuotesStayCapped) {
  constexpr std::size_t kLarge = std::size_t{16} << 20;
  constexpr long kResidentLimitKilobytes = 30 * 1024;
  LocalPolicyService service;
  service.queueReply(kRulesPath, {.generatedBodySize = kLarge - 1024});
  AgentProcess::Options options;
  options.environment = testing::agentEnvironment(service);
  AgentProcess agent(options);
  // Logged once the reply has been read and decoded; its memory goes right after.
  ASSERT_TRUE(agent.waitForLog("Error decoding the rules: ", 30s, 0, /*prefix=*/true));
  ASSERT_TRUE(testing::answersQueries(agent));
  if (testing::kResidentMemoryIsMeaningful) {
    EXPECT_TRUE(residentFallsBelow(agent, kResidentLimitKilobytes)) << "after the reply";
  }

  struct Input {
    const char* label;
    std::string line;
  };
  const Input inputs[] = {
      {"object", R"({"type":"app.message","padding":")" + std::string(kLarge - 64, 'x') + "\"}"},
      {"control bytes", std::string(kLarge - 64, '\x01')},
  };
  for (const auto& input : inputs) {
    agent.send(input.line);
    ASSERT_TRUE(testing::ask(agent, "current-version", "current-version", 30s)) << input.label;
    if (testing::kResidentMemoryIsMeaningful) {
      EXPECT_TRUE(residentFallsBelow(agent, kResidentLimitKilobytes)) << "after " << input.label;
    }
  }
  // A control byte takes six as an escape.
  for (const auto& line : agent.lines()) {
    EXPECT_LE(line.size(), 6 * (kQuotedBytes + kQuoteSlack) + 200) << line.substr(0, 200);
  }
}

// The agent starts with a standard descriptor closed: it is opened on /dev/null, so that nothing
// else (the event loop's descriptors) takes its number.
TEST(ClosedDescriptorTest, ClosedInputReadsAsEndOfInput) {
  AgentProcess::Options options;
  options.closedAtStart = {STDIN_FILENO};
  AgentProcess agent(options);
  EXPECT_TRUE(agent.waitForLog("Input source cancelled"));
}

TEST(ClosedDescriptorTest, ClosedOutputIsDevNullAndTheAgentRuns) {
  AgentProcess::Options options;
  options.closedAtStart = {STDOUT_FILENO};
  AgentProcess agent(options);
  const std::string descriptor = "/proc/" + std::to_string(agent.pid()) + "/fd/1";
  const auto deadline = testing::deadlineAfter(10s);
  std::error_code error;
  while (std::filesystem::read_symlink(descriptor, error) != "/dev/null" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(std::filesystem::read_symlink(descriptor, error), "/dev/null");
  std::this_thread::sleep_for(testing::scaled(1s));
  EXPECT_TRUE(agent.isRunning()) << agent.standardError();
}

// A host that hands over a small non-blocking pipe and reads it slowly still gets every line
// whole, and every answer.
TEST(NonBlockingOutputTest, EveryLineArrivesWhole) {
  constexpr int kQueries = 300;
  AgentProcess::Options options;
  options.slowNonBlockingOutput = true;
  AgentProcess agent(options);
  std::string burst;
  for (int i = 0; i < kQueries; ++i) {
    burst += testing::hostCommand(i % 2 == 0 ? "current-version" : "current-path") + "\n";
  }
  burst.pop_back();
  agent.send(burst);
  int answers = 0;
  const auto deadline = testing::deadlineAfter(30s);
  while (answers < kQueries && std::chrono::steady_clock::now() < deadline) {
    answers = 0;
    for (const auto& raw : agent.lines()) {
      const auto line = testing::parseAgentLine(raw);
      ASSERT_TRUE(line) << "not one whole line: " << raw.substr(0, 300);
      answers += line->kind == "current-version" || line->kind == "current-path";
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(answers, kQueries);
}

// Host lines the agent once got wrong, each with the answer it owes (none for a rejected line).
TEST(HostLineTest, DuplicateKeysBigNumbersAndAByteOrderMark) {
  AgentProcess agent;
  ASSERT_TRUE(agent.waitForLog("Starting proctoring..."));
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  struct Case {
    std::string line;
    std::string answer;
  };
  const Case cases[] = {
      {std::string(kByteOrderMark) + testing::hostCommand("current-version"), "current-version"},
      {R"({"type":"app.message","data":{"type":"current-version","type":"current-path"}})",
       "current-path"},
      {R"({"type":"log.message","data":{"type":"current-path"},"type":"app.message"})",
       "current-path"},
      {R"({"data":{"type":"current-path"},"type":"app.message","data":{"payload":1}})", ""},
      {R"({"type":"app.message","id":18446744073709551616,"data":{"type":"current-version"}})",
       "current-version"},
      {R"({"type":"app.message","data":{"type":"current-path","at":-1e400}})", "current-path"},
      // Only the first line may open with one.
      {std::string(kByteOrderMark) + testing::hostCommand("current-version"), ""},
  };
  for (const auto& [line, answer] : cases) {
    const std::size_t mark = agent.lines().size();
    agent.send(line);
    // The answer to a query no case answers closes what `line` may have caused.
    agent.send(testing::hostCommand("request-available-devices"));
    const auto closing = testing::waitForReport(agent, "available-devices", mark);
    ASSERT_TRUE(closing) << line;
    std::vector<std::string> answers;
    const auto lines = agent.lines();
    for (std::size_t i = mark; i <= *closing; ++i) {
      const auto parsed = testing::parseAgentLine(lines[i]);
      if (parsed && parsed->kind != "log") {
        answers.push_back(parsed->kind);
      }
    }
    const std::vector<std::string> expected =
        answer.empty() ? std::vector<std::string>{"available-devices"}
                       : std::vector<std::string>{answer, "available-devices"};
    EXPECT_EQ(answers, expected) << line;
  }
}

// The working directory is removed under the agent: "current-path" is still answered, with the
// path it had.
TEST(WorkingDirectoryTest, CurrentPathIsAnsweredAfterTheDirectoryIsRemoved) {
  const auto directory = std::filesystem::temp_directory_path() /
                         ("proctor-agent-removed-cwd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  AgentProcess::Options options;
  options.workingDirectory = directory.string();
  AgentProcess agent(options);
  ASSERT_TRUE(agent.waitForLog("Starting proctoring..."));
  std::filesystem::remove(directory);
  const auto answer = testing::ask(agent, "current-path", "current-path");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find(directory.filename().string()), std::string::npos) << *answer;
}

}  // namespace
}  // namespace proctor
