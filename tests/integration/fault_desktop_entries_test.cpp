// The candidate's applications directory and desktop files, made to freeze, bloat or blind the
// real agent: links that multiply a directory walk, many files, a huge name, a link to a device,
// and a desktop file on a file system that never answers.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <string>

#include "support/agent/agent_process.h"
#include "support/agent/agent_reports.h"
#include "support/child_program.h"
#include "support/fuse/silent_mount.h"
#include "support/resident_memory.h"
#include "support/test_time.h"

namespace proctor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AgentProcess;

TEST(HostileDesktopEntriesTest, AgentAnswersAtOnceKillsAndStaysSmall) {
  testing::TemporaryDirectory data;
  const fs::path applications = data.path() / "home" / "applications";
  fs::create_directories(applications);
  for (int link = 1; link <= 6; ++link) {
    fs::create_directory_symlink(".", applications / ("a" + std::to_string(link)));
  }
  fs::create_directory_symlink("/sys", applications / "s");
  fs::create_directory_symlink("/proc", applications / "p");
  fs::create_symlink("/dev/zero", applications / "zero.desktop");
  for (int file = 0; file < 20000; ++file) {
    std::ofstream(applications / ("empty-" + std::to_string(file) + ".desktop"));
  }
  const std::string hugeName = "[Desktop Entry]\nName=" + std::string(1000 * 1000, 'N') + "\n";
  data.write("home/applications/huge.desktop", hugeName);
  data.write("home/applications/wide.desktop",
             "[Desktop Entry]\nName=" + std::string(60 * 1000, 'W') + "\n");
  const testing::ForkingProgram huge("huge", 200, (applications / "huge.desktop").string());
  const testing::ForkingProgram wide("wide", 200, (applications / "wide.desktop").string());

  // Declared before the mount, so that it goes after it: a thread of the agent stuck in the file
  // system holds up the agent's exit until the server is gone.
  std::unique_ptr<AgentProcess> agent;
  const testing::SilentMount mount;
  std::unique_ptr<testing::ForkingProgram> stuck;
  if (mount.mounted()) {
    stuck = std::make_unique<testing::ForkingProgram>("stuck", 0,
                                                      (mount.point() / "stuck.desktop").string());
  } else {
    std::cerr << "No FUSE here (no /dev/fuse, or no right to mount): the file that never "
                 "answers is left out\n";
  }

  AgentProcess::Options options;
  options.environment = {"XDG_DATA_HOME=" + (data.path() / "home").string(),
                         "XDG_DATA_DIRS=" + (data.path() / "system").string()};
  agent = std::make_unique<AgentProcess>(options);
  agent->send(testing::hostCommand("current-version"));
  EXPECT_TRUE(agent->waitForLine(
      [](std::string_view raw) {
        const auto line = testing::parseAgentLine(raw);
        return line && line->kind == "current-version";
      },
      3s))
      << "the first answer waits for nothing the candidate's files hold";
  ASSERT_TRUE(agent->waitForLog("Updated!", 20s));
  if (stuck) {
    // The kill path lists the applications again, through the same stuck file.
    const std::size_t mark = agent->lines().size();
    agent->send(testing::hostCommand("kill-program", std::to_string(stuck->pid())));
    EXPECT_TRUE(agent->waitForLog("Application found. Forcing termination", 10s, mark));
    EXPECT_TRUE(testing::ForkingProgram::allGone({stuck->pid()}));
  }
  EXPECT_TRUE(testing::ask(*agent, "current-path", "current-path"));
  if (testing::kResidentMemoryIsMeaningful) {
    EXPECT_LT(agent->peakResidentKilobytes(), 100 * 1024);
  }
}

}  // namespace
}  // namespace proctor
