// Applications as the desktop shows them, end to end with the real agent, the local policy
// service and real processes: a program with helper processes is reported once and ended
// whole, a script under its file name, a program started from a desktop entry under the
// entry's localized name.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/agent/agent_fixture.h"
#include "support/agent/agent_process.h"
#include "support/child_program.h"
#include "support/policy/local_policy_service.h"

namespace proctor {
namespace {

using testing::AgentProcess;
using testing::ReportedProcess;
using namespace std::chrono_literals;

// The process monitor's period, with room for a loaded machine.
constexpr auto kTick = 25s;

// Gives each test a policy service with three rules and an agent that sees a desktop entry folder
// of the test's own. The tests start their programs first, then the agent, wait until it logs a
// rule list, and send "connected". From there they read reports past a moving line mark, compare
// names and process ids, and send "kill-program" to see what ends and what lives on.
class ApplicationsTest : public ::testing::Test {
 protected:
  std::unique_ptr<AgentProcess> startAgent() {
    AgentProcess::Options options;
    options.environment = testing::agentEnvironment(m_service);
    // The locale selects the entry's Name[pt_BR], and XDG_DATA_DIRS is the folder whose
    // applications/ holds the entry. XDG_DATA_HOME points into the test's folder as well, so
    // entries of the user running the test do not mix in.
    options.environment.insert(options.environment.end(),
                               {"LANG=pt_BR.UTF-8", "XDG_DATA_DIRS=" + m_data.path().string(),
                                "XDG_DATA_HOME=" + (m_data.path() / "home").string()});
    return testing::startAgent(options);
  }

  // These three names go into the rules of m_service, so they must stay declared above it: members
  // are initialized in declaration order.
  const std::string m_browser = testing::uniqueRuleName("Brow");
  const std::string m_script = testing::uniqueRuleName("Script");
  const std::string m_localized = testing::uniqueRuleName("Xadrez");
  testing::LocalPolicyService m_service{
      {.rulesJson = R"([{"id":1,"processName":")" + m_browser +
                    R"(","softwareName":"Browser"},{"id":2,"processName":")" + m_script +
                    R"(","softwareName":"Script"},{"id":3,"processName":")" + m_localized +
                    R"(","softwareName":"Chess"}])"}};
  testing::TemporaryDirectory m_data;
};

TEST_F(ApplicationsTest, ReportedOnceUnderTheNamesUsersSeeAndEndedWhole) {
  const auto desktopFile =
      m_data.write("applications/org.example.Chess.desktop",
                   "[Desktop Entry]\nType=Application\nName=Chess\nName[pt_BR]=" + m_localized +
                       " Trainer\nExec=chess\n");
  testing::ForkingProgram browser(m_browser, 2);
  // The executable is plain "chess", which no rule names. Rule 3 holds the Portuguese name, so
  // this program can be reported only through its desktop entry.
  testing::ForkingProgram chess("chess", 1, desktopFile.string());
  testing::TemporaryDirectory scripts;
  const std::string scriptName = m_script + " Trainer";
  scripts.write(scriptName, "#!/usr/bin/python3\nimport sys\nsys.stdin.read()\n", true);
  // Started through its #! line, the process is really the Python interpreter, yet the report must
  // carry the script's file name. Reading standard input keeps it running.
  testing::ChildProgram script({"./" + scriptName}, scripts.path());

  auto agent = startAgent();
  ASSERT_TRUE(agent->waitForLog("Value=[{", 20s, 0, /*prefix=*/true));
  // Taken before the command is sent, so that a report that follows at once is not missed.
  std::size_t mark = agent->lines().size();
  agent->send(testing::hostCommand("connected"));
  const std::vector<ReportedProcess> expected = {
      {m_browser, std::to_string(browser.pid())},
      {m_localized + " Trainer", std::to_string(chess.pid())},
      {scriptName, std::to_string(script.pid())},
  };
  std::vector<ReportedProcess> reported;
  // An early report may not list all three programs yet, so shorter ones are passed over. Moving
  // the mark past each report keeps the same line from being found again.
  while (reported.size() != expected.size()) {
    const auto list = testing::waitForReport(*agent, "forbidden-program", mark, kTick);
    ASSERT_TRUE(list) << "reported: " << reported.size();
    reported = testing::reportedProcesses(agent->lines()[*list]);
    // Both sides are sorted because the order within a report is not what is tested.
    std::sort(reported.begin(), reported.end());
    mark = *list + 1;
  }
  auto sortedExpected = expected;
  std::sort(sortedExpected.begin(), sortedExpected.end());
  EXPECT_EQ(reported, sortedExpected);

  mark = agent->lines().size();
  agent->send(testing::hostCommand("kill-program", std::to_string(browser.pid())));
  ASSERT_TRUE(agent->waitForLog("Application found. Forcing termination", 10s, mark));
  // The command named only the main process; its two helpers must be gone with it.
  EXPECT_TRUE(testing::ForkingProgram::allGone(
      {browser.pid(), browser.helpers()[0], browser.helpers()[1]}));
  EXPECT_TRUE(testing::ForkingProgram::alive(chess.pid()));
  EXPECT_TRUE(script.running());
}

// A script started under a link with an innocent name is reported (under the name it was
// started as) and ended; the shell that started it survives, and a second kill for the same id,
// the program having ended, signals nothing.
TEST_F(ApplicationsTest, AScriptStartedUnderAnotherNameIsReportedAndEndedAlone) {
  testing::TemporaryDirectory scripts;
  const std::string scriptName = m_script + ".py";
  scripts.write(scriptName, "import os, time\nprint(os.getpid(), flush=True)\ntime.sleep(600)\n");
  // The relative target is resolved from the link's own folder, where the script lies. "notes.py"
  // matches no rule; the file behind it does.
  std::filesystem::create_symlink(scriptName, scripts.path() / "notes.py");
  // Python is not the last command, so bash runs it as a child and waits. Once Python is killed,
  // bash turns into sleep under the same process id, which is why shell.running() still holds
  // after the kill.
  testing::ChildProgram shell({"/bin/bash", "-c", "/usr/bin/python3 notes.py; exec sleep 600"},
                              scripts.path());
  // The script prints its own process id, flushed because output to a pipe is otherwise held back.
  // The text is used as the report's id as it stands.
  const std::string python = shell.readLine();
  ASSERT_FALSE(python.empty());

  auto agent = startAgent();
  ASSERT_TRUE(agent->waitForLog("Value=[{", 20s, 0, /*prefix=*/true));
  std::size_t mark = agent->lines().size();
  agent->send(testing::hostCommand("connected"));
  std::vector<ReportedProcess> reported;
  while (reported.empty()) {
    const auto list = testing::waitForReport(*agent, "forbidden-program", mark, kTick);
    ASSERT_TRUE(list);
    reported = testing::reportedProcesses(agent->lines()[*list]);
    mark = *list + 1;
  }
  EXPECT_EQ(reported, (std::vector<ReportedProcess>{{"notes.py", python}}));

  mark = agent->lines().size();
  agent->send(testing::hostCommand("kill-program", python));
  ASSERT_TRUE(agent->waitForLog("Application found. Forcing termination", 10s, mark));
  EXPECT_TRUE(testing::ForkingProgram::allGone({std::stoi(python)}));
  EXPECT_TRUE(shell.running());

  // A fresh mark, so that the answer found belongs to the second command.
  mark = agent->lines().size();
  agent->send(testing::hostCommand("kill-program", python));
  EXPECT_TRUE(agent->waitForLog("Cannot find application " + python + ": it has ended", 10s, mark));
  EXPECT_TRUE(shell.running());
}

TEST(ApplicationListingTest, ListsTheApplicationsAsTheAgentSeesThemAndExits) {
  testing::ForkingProgram browser("Browser Trainer", 2);
  testing::ChildProgram listing({PROCTOR_AGENT_PATH, "--list-applications"},
                                std::filesystem::temp_directory_path());
  std::vector<std::string> lines;
  // An empty line ends the loop, so the listing must print none between its entries.
  for (std::string line = listing.readLine(); !line.empty(); line = listing.readLine()) {
    lines.push_back(std::move(line));
  }
  EXPECT_EQ(listing.waitForExit(), 0);

  std::vector<std::string> helpers;
  for (const pid_t helper : browser.helpers()) {
    helpers.push_back(std::to_string(helper));
  }
  // Members are expected in ascending numeric order. Sorted as text, "10000" would come before
  // "9999".
  std::sort(helpers.begin(), helpers.end(),
            [](const auto& left, const auto& right) { return std::stoi(left) < std::stoi(right); });
  const std::string expectedStart =
      R"({"pid":)" + std::to_string(browser.pid()) +
      R"(,"name":"Browser Trainer","executableName":"Browser Trainer",)";
  const std::string expectedEnd = R"(,"members":[)" + helpers[0] + "," + helpers[1] + "]}";
  // The listing also holds whatever else runs on the machine, so the test looks for its own line.
  // The fixed start and end are compared exactly; the executable's location between them varies,
  // so only its "file:" scheme is checked.
  const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& text) {
    return text.starts_with(expectedStart);
  });
  ASSERT_NE(line, lines.end());
  EXPECT_TRUE(line->ends_with(expectedEnd)) << *line;
  EXPECT_NE(line->find(R"("executableURL":"file:)"), std::string::npos) << *line;
  for (const std::string& text : lines) {
    EXPECT_TRUE(text.starts_with(R"({"pid":)")) << text;
  }
}

}  // namespace
}  // namespace proctor
