// The real agent asked for its environment report: before and after "connected", and started
// the ways a candidate hides programs from it (a namespace of their own, a preloaded library).
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/agent/agent_process.h"
#include "support/child_program.h"

namespace proctor {
namespace {

using testing::AgentProcess;
using namespace std::chrono_literals;

constexpr auto kRequest = R"({"type":"app.message","data":{"type":"request-environment"}})";
constexpr auto kConnected = R"({"type":"app.message","data":{"type":"connected"}})";
constexpr std::string_view kReportStart =
    R"({"type":"app.message","data":{"type":"environment-status","payload":{)";

std::optional<std::size_t> waitForReport(AgentProcess& agent, std::size_t from) {
  return agent.waitForLine([](std::string_view line) { return line.starts_with(kReportStart); },
                           10s, from);
}

// `text` as the agent writes it in a JSON string: with every "/" escaped.
std::string inJson(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    escaped.append(c == '/' ? "\\/" : std::string(1, c));
  }
  return escaped;
}

// The agent section of a report line, from its key on.
std::string agentSection(const std::string& report) {
  const auto at = report.find(R"("agent":)");
  return at == std::string::npos ? std::string() : report.substr(at);
}

TEST(EnvironmentReportTest, IsAnsweredBeforeAndAfterConnected) {
  AgentProcess agent;
  ASSERT_TRUE(agent.waitForLog("Starting proctoring..."));
  agent.send(kRequest);
  ASSERT_TRUE(agent.waitForLog("Proctoring stdin message received: request environment"));
  const auto first = waitForReport(agent, 0);
  ASSERT_TRUE(first) << agent.standardError();

  agent.send(kConnected);
  const auto connected = agent.waitForLine([](std::string_view line) {
    return line.find(R"("type":"forbidden-program")") != std::string_view::npos;
  });
  ASSERT_TRUE(connected);
  agent.send(kRequest);
  const auto second = waitForReport(agent, *connected + 1);
  ASSERT_TRUE(second);
  // The machine's own container, if the tests run in one, is no more than suspected.
  EXPECT_FALSE(agentSection(agent.lines()[*first]).starts_with(R"("agent":{"verdict":"detected")"))
      << agent.lines()[*first];
}

// Whether `unshare` can make a user and a PID namespace here.
bool namespacesCanBeMade() {
  return std::system("unshare --user --map-current-user --pid --fork true >/dev/null 2>&1") == 0;
}

// The candidate starts the exam client, and so the agent, in namespaces of their own: with a
// new session or not, with a /proc of the new namespace or the outer one. Each way is one error
// line at start and the evidence of the report's agent section.
TEST(EnvironmentReportTest, NamesTheNamespaceTheCandidateMade) {
  if (!namespacesCanBeMade()) {
    GTEST_SKIP() << "unshare cannot make a user and a PID namespace on this machine";
  }
  const std::string kPidNamespace = "The agent runs in a PID namespace that its own user made: ";
  const std::string kSeesNone =
      "it sees none of the candidate's applications and reports none as forbidden. Run it "
      "outside any sandbox";
  const std::string kCannotEnd =
      "it lists the candidate's applications through another namespace's /proc but cannot end "
      "them. Run it outside any sandbox";
  struct Case {
    std::string name;
    std::vector<std::string> command;
    bool outerProc;
  };
  const std::string unshare = "/usr/bin/unshare";
  const Case cases[] = {
      {"a new session with its own /proc",
       {unshare, "--user", "--map-current-user", "--pid", "--fork", "--kill-child", "--mount",
        "--mount-proc", "setsid", testing::agentBinaryPath()},
       false},
      {"the same session with its own /proc",
       {unshare, "--user", "--map-current-user", "--pid", "--fork", "--kill-child", "--mount",
        "--mount-proc", testing::agentBinaryPath()},
       false},
      {"the outer /proc",
       {unshare, "--user", "--map-current-user", "--pid", "--fork", "--kill-child",
        testing::agentBinaryPath()},
       true},
  };
  for (const auto& [name, command, outerProc] : cases) {
    SCOPED_TRACE(name);
    AgentProcess::Options options;
    options.command = command;
    AgentProcess agent(options);
    ASSERT_TRUE(agent.waitForLog("Starting proctoring...")) << agent.standardError();
    const std::string pidNamespace = kPidNamespace + (outerProc ? kCannotEnd : kSeesNone);
    ASSERT_TRUE(agent.waitForLog(pidNamespace)) << agent.standardError();
    if (outerProc) {
      EXPECT_TRUE(agent.waitForLog("The agent's /proc is another PID namespace's", 10s, 0, true));
    }
    agent.send(kRequest);
    const auto report = waitForReport(agent, 0);
    ASSERT_TRUE(report);
    const std::string section = agentSection(agent.lines()[*report]);
    EXPECT_TRUE(section.starts_with(R"("agent":{"verdict":"detected","evidence":[")" +
                                    inJson(pidNamespace) + "\""))
        << section;
  }
}

TEST(EnvironmentReportTest, NamesALibraryPreloadedIntoTheAgent) {
  const std::string library = PROCTOR_READDIR_FILTER_PATH;
  // A sanitizer's runtime insists on coming first; the test's library comes before it here.
  AgentProcess::Options options;
  options.environment = {"LD_PRELOAD=" + library, "PROCTOR_TEST_HIDDEN_ENTRY=1",
                         "ASAN_OPTIONS=verify_asan_link_order=0"};
  AgentProcess agent(options);
  ASSERT_TRUE(agent.waitForLog("Starting proctoring...")) << agent.standardError();
  const std::string preload = "LD_PRELOAD loads libraries into the agent before it starts (" +
                              library + "): they can hide programs from it or change its reports";
  const std::string mapped =
      "A library from outside the system's and the agent's directories is loaded into the agent "
      "(" +
      library + "): it can hide programs from it or change its reports";
  EXPECT_TRUE(agent.waitForLog(preload));
  EXPECT_TRUE(agent.waitForLog(mapped));
  agent.send(kRequest);
  const auto report = waitForReport(agent, 0);
  ASSERT_TRUE(report);
  const std::string section = agentSection(agent.lines()[*report]);
  EXPECT_TRUE(section.starts_with(R"("agent":{"verdict":"detected","evidence":[")" +
                                  inJson(preload) + "\",\"" + inJson(mapped) + "\""))
      << section;
}

}  // namespace
}  // namespace proctor
