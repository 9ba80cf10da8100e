// The executable's directory and the file check the agent uses to find what lies beside it.
#include "base/file_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace proctor {
namespace {

TEST(FilePathsTest, ParentDirectoryDropsTheLastComponentDownToTheRoot) {
  const struct {
    const char* path;
    const char* parent;
  } cases[] = {
      {"/opt/agent/bin", "/opt/agent"},
      {"/opt/agent/bin/proctor-agent", "/opt/agent/bin"},
      {"/bin", ""},
      {"proctor-agent", ""},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(parentDirectory(testCase.path), testCase.parent) << testCase.path;
  }
}

TEST(FilePathsTest, TheExecutableLiesInItsDirectoryAndOnlyRegularFilesCount) {
  const auto directory = executableDirectory();
  ASSERT_TRUE(directory.has_value());
  EXPECT_TRUE(isRegularFile(*directory + "/base_tests"));
  EXPECT_FALSE(isRegularFile(*directory));
  EXPECT_FALSE(isRegularFile(*directory + "/no-such-file"));
}

// Targets longer than any first guess at their length come back whole.
TEST(FilePathsTest, LinkTargetsComeBackWholeWhateverTheirLength) {
  const auto directory =
      std::filesystem::temp_directory_path() / ("proctor-links-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  for (const std::size_t length : {1u, 255u, 256u, 257u, 1000u}) {
    const std::string target(length, 'x');
    const auto link = directory / std::to_string(length);
    std::filesystem::create_symlink(target, link);
    EXPECT_EQ(linkTarget(AT_FDCWD, link.c_str()), target) << length;
  }
  EXPECT_EQ(linkTarget(AT_FDCWD, directory.c_str()), std::nullopt);
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace proctor
