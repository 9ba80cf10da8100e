/*
 * Checks how a build ID is read from a program file and how an index built from directories maps
 * that ID back to file names. Both tests work on copies of one child program in a temporary tree,
 * so the copies share a build ID and differ only in name, depth and permissions. The index answers
 * from its last refresh, so lookups follow a call to it.
 */
#include "platform/linux/applications/installed_names.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/applications/file_reading.h"
#include "support/child_program.h"

namespace proctor {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> buildIdOf(const fs::path& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A file that cannot be opened gives the same empty result as one without a build ID.
  return file.valid() ? readBuildId(file.get()) : std::nullopt;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(InstalledNamesTest, BuildIdIsReadFromProgramsOnly) {
  testing::TemporaryDirectory directory;
  const fs::path program = testing::copyForkingProgram(directory.path(), "chess");
  const auto buildId = buildIdOf(program);
  ASSERT_TRUE(buildId);
  EXPECT_GE(buildId->size(), 8u);
  // A copy keeps it, whatever its name.
  fs::copy_file(program, directory.path() / "notes");
  EXPECT_EQ(buildIdOf(directory.path() / "notes"), buildId);

  // 64 bytes is the length of a 64-bit ELF header, so this copy still announces program headers
  // that the file no longer holds.
  std::string header(64, '\0');
  std::ifstream(program, std::ios::binary).read(header.data(), 64);
  const struct {
    const char* description;
    std::string contents;
  } kNotPrograms[] = {
      {"a script", "#!/bin/sh\nexit 0\n"},
      {"empty", ""},
      {"an ELF header alone, its program headers cut off", header},
      {"ELF magic and nothing else",
       "\x7f"
       "ELF"},
  };
  for (const auto& testCase : kNotPrograms) {
    SCOPED_TRACE(testCase.description);
    const fs::path file = directory.write("file", testCase.contents, true);
    EXPECT_EQ(buildIdOf(file), std::nullopt);
  }
}

TEST(InstalledNamesTest, IndexesProgramsAndTheirLinksToTheDirectoriesDepth) {
  testing::TemporaryDirectory tree;
  const fs::path bin = tree.path() / "bin";
  const fs::path opt = tree.path() / "opt";
  fs::create_directories(bin);
  fs::create_directories(opt / "chess" / "lib" / "deep");
  const fs::path chess = testing::copyForkingProgram(opt / "chess", "gnuchess");
  fs::create_symlink(chess, bin / "chess");
  // Too deep to count, and a copy that may not be run.
  testing::copyForkingProgram(opt / "chess" / "lib" / "deep", "hidden-name");
  fs::copy_file(chess, opt / "chess" / "not-a-program");
  // The mode is replaced, not added to: the file stays readable with a matching build ID, and only
  // the missing execute bits keep its name out.
  fs::permissions(opt / "chess" / "not-a-program", fs::perms::owner_read);
  // A link cycle is read once.
  fs::create_directory_symlink(opt, opt / "chess" / "lib" / "loop");
  const std::string buildId = *buildIdOf(chess);

  // The number is how many levels below the directory are read: from opt, chess is level 1, lib 2
  // and deep 3, beyond the limit of 2.
  InstalledNames names({{bin.string(), 0}, {opt.string(), 2}});
  EXPECT_FALSE(names.ready());
  EXPECT_TRUE(names.namesOf(buildId).empty());
  names.refresh();
  EXPECT_TRUE(names.ready());
  EXPECT_EQ(sorted(names.namesOf(buildId)), (std::vector<std::string>{"chess", "gnuchess"}));
  EXPECT_TRUE(names.namesOf("unknown").empty());

  // A new name in a directory that changed is found; a removed one is forgotten.
  fs::create_symlink(chess, bin / "xadrez");
  // Only the link goes. Its target under opt stays, so gnuchess must survive the refresh.
  fs::remove(bin / "chess");
  names.refresh();
  EXPECT_EQ(sorted(names.namesOf(buildId)), (std::vector<std::string>{"gnuchess", "xadrez"}));
}

}  // namespace
}  // namespace proctor
