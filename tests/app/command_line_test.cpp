// The agent's command-line options: each prints and exits; without any the agent runs.
#include "app/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "proctor/version.h"
#include "support/agent/agent_process.h"

namespace proctor {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kVersionLine = std::string("proctor-agent ") + kAgentVersion + "\n";

std::string rejection(std::string_view argument) {
  return "proctor-agent: unknown argument '" + std::string(argument) + "'\n\n" +
         CommandLine::helpText();
}

struct CommandLineCase {
  std::vector<const char*> arguments;
  int status;
  std::string out;
  std::string error;
};

TEST(CommandLineTest, EachOptionPrintsAndExitsAndAnythingElseIsAUsageError) {
  const CommandLineCase cases[] = {
      {{"--version"}, 0, kVersionLine, ""},
      {{"--help"}, 0, CommandLine::helpText(), ""},
      {{"--verbose"}, 2, "", rejection("--verbose")},
      {{"-h"}, 2, "", rejection("-h")},
      {{"version"}, 2, "", rejection("version")},
      {{""}, 2, "", rejection("")},
      // One option at a time: the second is the one rejected.
      {{"--version", "--help"}, 2, "", rejection("--help")},
      {{"--help", "extra"}, 2, "", rejection("extra")},
      {{"--list-applications", "--version"}, 2, "", rejection("--version")},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(::testing::PrintToString(testCase.arguments));
    const CommandLine commandLine(testCase.arguments);
    ASSERT_NE(commandLine.action(), CommandLine::Action::runAgent);
    std::ostringstream out;
    std::ostringstream error;
    EXPECT_EQ(commandLine.finish(out, error), testCase.status);
    EXPECT_EQ(out.str(), testCase.out);
    EXPECT_EQ(error.str(), testCase.error);
  }
  EXPECT_EQ(CommandLine({}).action(), CommandLine::Action::runAgent);
  const char* const listing[] = {"--list-applications"};
  EXPECT_EQ(CommandLine(listing).action(), CommandLine::Action::listApplications);
}

TEST(CommandLineTest, HelpNamesEveryOptionAndWhereSettingsComeFrom) {
  const std::string help = CommandLine::helpText();
  EXPECT_THAT(help, StartsWith("usage: proctor-agent [OPTION]\n"));
  for (const char* text :
       {"  --help ", "  --list-applications ", "  --version ", "PROCTOR_AGENT_CONFIG"}) {
    EXPECT_THAT(help, HasSubstr(text));
  }
}

// The real binary: before options existed, `--version` started the agent, which never exited.
TEST(CommandLineTest, TheAgentBinaryExitsAfterAnOption) {
  const auto version = testing::runAgentToExit({"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.standardOutput, kVersionLine);
  EXPECT_EQ(version.standardError, "");

  const auto unknown = testing::runAgentToExit({"--list"});
  EXPECT_EQ(unknown.exitStatus, 2);
  EXPECT_EQ(unknown.standardOutput, "");
  EXPECT_EQ(unknown.standardError, rejection("--list"));
}

}  // namespace
}  // namespace proctor
