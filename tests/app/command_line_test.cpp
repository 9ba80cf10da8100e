// The agent's command-line options: each prints and exits; without any the agent runs.
#include "app/command_line.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "proctor/version.h"
#include "support/agent/agent_process.h"

namespace proctor {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kVersionLine = std::string("proctor-agent ") + kAgentVersion + "\n";

// `shown` is how the argument appears; the argument itself when empty.
std::string rejection(std::string_view argument, std::string_view shown = {}) {
  return "proctor-agent: unknown argument '" + std::string(shown.empty() ? argument : shown) +
         "'\n\n" + CommandLine::helpText();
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
      // What a terminal would act on, or could not show, is escaped.
      {{"\x1b]0;title\x07\x1b[2J"}, 2, "", rejection("", "\\x1b]0;title\\x07\\x1b[2J")},
      {{"caf\xc3\xa9\xff\xc3"}, 2, "", rejection("", "caf\xc3\xa9\\xff\\xc3")},
      {{"it's \\ \xe2\x80\xae\xc2\x9b"},
       2,
       "",
       rejection("", "it\\'s \\\\ \\xe2\\x80\\xae\\xc2\\x9b")},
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

// People look for the options in the README and the protocol's page as well as in --help.
TEST(CommandLineTest, EveryOptionIsDocumentedWhereTheHelpIs) {
  const std::string help = CommandLine::helpText();
  for (const char* document : {"README.md", "docs/protocol.md"}) {
    std::ifstream file(std::string(PROCTOR_SOURCE_DIR) + "/" + document);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty()) << document;
    for (const char* option : {"--help", "--list-applications", "--version"}) {
      EXPECT_THAT(help, HasSubstr(std::string("  ") + option + " ")) << option;
      EXPECT_THAT(text, HasSubstr(std::string("`") + option + "`")) << document << ": " << option;
    }
  }
}

// The exit status of the agent run with `option` and its standard output on `output` (closed
// here), or -1.
int exitStatusWritingTo(const char* option, int output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string binary = testing::agentBinaryPath();
  char* const arguments[] = {const_cast<char*>(binary.c_str()), const_cast<char*>(option), nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, binary.c_str(), &actions, nullptr, arguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output);
  int status = 0;
  if (spawned != 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

// The real binary: before options existed, `--version` started the agent, which never exited.
TEST(CommandLineTest, TheAgentBinaryExitsAfterAnOption) {
  const auto version = testing::runAgentToExit({"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.standardOutput, kVersionLine);
  EXPECT_EQ(version.standardError, "");

  // Text that could not be written is a failure: to a full device, to a pipe nobody reads.
  for (const char* option : {"--version", "--help"}) {
    SCOPED_TRACE(option);
    EXPECT_EQ(exitStatusWritingTo(option, ::open("/dev/full", O_WRONLY | O_CLOEXEC)), 1);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    EXPECT_EQ(exitStatusWritingTo(option, ends[1]), 1);
  }

  const auto unknown = testing::runAgentToExit({"--list"});
  EXPECT_EQ(unknown.exitStatus, 2);
  EXPECT_EQ(unknown.standardOutput, "");
  EXPECT_EQ(unknown.standardError, rejection("--list"));
}

}  // namespace
}  // namespace proctor
