/*
 * Checks the lookup of desktop entries by id and by path against real files in temporary
 * directories. Each test lays out its files, builds a DesktopEntries over the chosen directories,
 * calls refresh and then asks for names. Besides plain lookups, the tests cover what a directory
 * may hold to mislead or stall a reader: link loops, FIFOs, oversized files and a file system that
 * does not answer. In each of these the lookup must come back without a name, and good entries
 * must still be found.
 */
#include "platform/linux/applications/desktop_entries.h"

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <vector>

#include "support/child_program.h"
#include "support/fuse/silent_mount.h"
#include "support/test_time.h"

namespace proctor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets the directories only; whatever else the locations hold keeps its default.
DesktopEntryLocations locationsOf(std::vector<std::string> directories) {
  DesktopEntryLocations locations;
  locations.directories = std::move(directories);
  return locations;
}

std::string applications(const testing::TemporaryDirectory& data) {
  return (data.path() / "applications").string();
}

// Reduces an entry to its name, so that one comparison covers both a wrong name and an entry that
// should not have been found.
std::optional<std::string> nameOf(const std::optional<DesktopEntry>& entry) {
  return entry ? std::optional(entry->name) : std::nullopt;
}

// A dash in an id may stand for a directory separator or for itself, so "games-board-chess" has to
// find games/board/chess, games-board/chess and games/board-chess alike. The reverse does not
// hold: a file in games is not found by its bare name. Hidden directories, ".." and an empty id
// lead nowhere.
TEST(DesktopEntriesTest, IdNamesTheFileOrTheSubDirectoriesItsDashesSeparate) {
  const struct {
    const char* file;
    const char* id;
    std::optional<std::string> name;
  } kCases[] = {
      {"org.example.Chess.desktop", "org.example.Chess", "Chess"},
      {"games/org.example.Chess.desktop", "games-org.example.Chess", "Chess"},
      {"games/board/chess.desktop", "games-board-chess", "Chess"},
      {"games-board/chess.desktop", "games-board-chess", "Chess"},
      {"games/board-chess.desktop", "games-board-chess", "Chess"},
      {"games/org.example.Chess.desktop", "org.example.Chess", std::nullopt},
      {".hidden/chess.desktop", ".hidden-chess", std::nullopt},
      {"chess.desktop", "games/../chess", std::nullopt},
      {"chess.desktop", "", std::nullopt},
  };
  for (const auto& testCase : kCases) {
    SCOPED_TRACE(testCase.file + std::string(" as ") + testCase.id);
    // A new directory for each case matters, because three cases ask for the same id and a file
    // left by one would answer for the next.
    testing::TemporaryDirectory data;
    data.write(fs::path("applications") / testCase.file, "[Desktop Entry]\nName=Chess\n");
    DesktopEntries entries(locationsOf({applications(data)}));
    entries.refresh();
    EXPECT_EQ(nameOf(entries.findById(testCase.id)), testCase.name);
  }
}

TEST(DesktopEntriesTest, LinkedDirectoriesAreEnteredOnceAndNothingIsListed) {
  testing::TemporaryDirectory data;
  const fs::path root = applications(data);
  data.write("applications/org.example.Chess.desktop", "[Desktop Entry]\nName=Chess\n");
  data.write("elsewhere/board.desktop", "[Desktop Entry]\nName=Board\n");
  // Each link to the directory itself multiplied the walk of a listing by seven.
  for (int link = 1; link <= 6; ++link) {
    // The target "." is the applications directory itself, so a1/a2/a3/a4/a5/a6 is a valid path
    // back to it. The id spelled that way must find nothing all the same.
    fs::create_directory_symlink(".", root / std::string("a").append(std::to_string(link)));
  }
  fs::create_directory_symlink("/sys", root / "s");
  fs::create_directory_symlink("/proc", root / "p");
  // A relative target is resolved from the directory holding the link, so this leads to the
  // elsewhere directory beside applications. It is the one link that must be followed:
  // "games-board" finds board.desktop there.
  fs::create_directory_symlink("../elsewhere", root / "games");
  // The two links point at each other, so neither ever resolves to a directory. Creating the first
  // before its target exists is fine, as a symbolic link may dangle.
  fs::create_directory_symlink("loop2", root / "loop1");
  fs::create_directory_symlink("loop1", root / "loop2");

  DesktopEntries entries(locationsOf({root.string()}));
  // The second round asks the same after another refresh, so an answer must not depend on whether
  // the object has been used before.
  for (int round = 0; round < 2; ++round) {
    entries.refresh();
    EXPECT_EQ(nameOf(entries.findById("org.example.Chess")), "Chess");
    EXPECT_EQ(nameOf(entries.findById("games-board")), "Board");
    EXPECT_EQ(nameOf(entries.findById("a1-a2-a3-a4-a5-a6-org.example.Chess")), std::nullopt);
    EXPECT_EQ(nameOf(entries.findById("s-kernel-uevent")), std::nullopt);
    EXPECT_EQ(nameOf(entries.findById("p-self-environ")), std::nullopt);
    EXPECT_EQ(nameOf(entries.findById("loop1-chess")), std::nullopt);
    EXPECT_EQ(nameOf(entries.findById(std::string(200, 'a') + "-x")), std::nullopt);
  }
}

// Opening a FIFO for reading normally blocks until a writer comes, so looking at the answers is
// not enough. The test also watches both FIFOs for being opened at all, one reached through a link
// and one lying in the directory.
TEST(DesktopEntriesTest, OnlyRegularFilesAreOpened) {
  testing::TemporaryDirectory data;
  const fs::path root = applications(data);
  fs::create_directories(root);
  const fs::path fifo = data.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, root / "linked.desktop");
  ASSERT_EQ(::mkfifo((root / "fifo.desktop").c_str(), 0600), 0);
  fs::create_directories(root / "directory.desktop");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watches are set before the entries object exists, so an open during its construction or
  // refresh is noticed as well as one during a lookup.
  ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
  ASSERT_GE(::inotify_add_watch(watch, (root / "fifo.desktop").c_str(), IN_OPEN), 0);

  DesktopEntries entries(locationsOf({root.string()}));
  entries.refresh();
  for (const char* id : {"linked", "fifo", "directory"}) {
    EXPECT_EQ(nameOf(entries.findById(id)), std::nullopt) << id;
    EXPECT_EQ(nameOf(entries.findByPath((root / (id + std::string(".desktop"))).string())),
              std::nullopt)
        << id;
  }
  // An open would have left an event to read on the inotify descriptor. poll returning 0 means it
  // timed out with none there.
  pollfd ready{watch, POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 0), 0) << "a FIFO was opened";
  ::close(watch);
}

TEST(DesktopEntriesTest, NamesAndFilesAreCapped) {
  // The single leading byte shifts the two-byte characters to odd offsets. 1 + 511 * 2 makes 1023
  // bytes, so byte 1024 is the first half of an é and a plain cut would leave invalid UTF-8.
  std::string longName = "a";
  for (int character = 0; character < 4000; ++character) {
    longName += "\xc3\xa9";  // é
  }
  // The first 1024 bytes end inside an é: the cut keeps the 511 before it.
  std::string capped = "a";
  for (int character = 0; character < 511; ++character) {
    capped += "\xc3\xa9";
  }
  // The dashes alone fill the limit, so any file with this line added is too large.
  const std::string padding = "# " + std::string(kMaxDesktopEntryFileBytes, '-') + "\n";
  // "huge" has its name well within the limit and still yields nothing: a file that is too large
  // is passed over, not read in part. "whole" is filled with newlines to exactly the limit, which
  // must still be accepted.
  const struct {
    const char* id;
    std::string contents;
    std::optional<std::string> name;
  } kCases[] = {
      {"long", "[Desktop Entry]\nName=" + longName + "\n", capped},
      {"huge", "[Desktop Entry]\nName=Huge\n" + padding, std::nullopt},
      {"whole",
       "[Desktop Entry]\nName=Whole\n" +
           std::string(
               kMaxDesktopEntryFileBytes - std::string("[Desktop Entry]\nName=Whole\n").size(),
               '\n'),
       "Whole"},
  };
  testing::TemporaryDirectory data;
  for (const auto& testCase : kCases) {
    data.write(fs::path("applications") / (testCase.id + std::string(".desktop")),
               testCase.contents);
  }
  DesktopEntries entries(locationsOf({applications(data)}));
  entries.refresh();
  for (const auto& testCase : kCases) {
    EXPECT_EQ(nameOf(entries.findById(testCase.id)), testCase.name) << testCase.id;
  }
}

TEST(DesktopEntriesTest, FileThatNeverAnswersCostsOnlyItsOwnName) {
  testing::SilentMount mount;
  if (!mount.mounted()) {
    // Without the mount the paths below would merely be missing, and the test would pass without
    // anything having blocked.
    GTEST_SKIP() << "no FUSE here (no /dev/fuse, or no right to mount): nothing blocks";
  }
  testing::TemporaryDirectory data;
  data.write("applications/org.example.Chess.desktop", "[Desktop Entry]\nName=Chess\n");
  // The silent directory comes first, so a lookup by id meets it before the one that holds the
  // entry.
  DesktopEntryLocations locations =
      locationsOf({(mount.point() / "silent").string(), applications(data)});
  DesktopEntryPatience patience;
  patience.stuckAfter = testing::scaled(200ms);
  patience.perRefresh = testing::scaled(3000ms);
  // Held by pointer so that the test can destroy it at a chosen point, while the mount is still
  // there and its files still do not answer.
  auto entries = std::make_unique<DesktopEntries>(locations, patience);

  const std::string stuckFile = (mount.point() / "stuck.desktop").string();
  entries->refresh();
  EXPECT_EQ(nameOf(entries->findByPath(stuckFile)), std::nullopt);
  // The lookup in the silent directory is given up; the directory is passed over after it.
  entries->findById("org.example.Chess");
  // Each round refreshes and asks for the stuck file again before the good ones, so a stuck file
  // must not use up what the later lookups need, however often it is asked for.
  for (int round = 0; round < 3; ++round) {
    entries->refresh();
    EXPECT_EQ(nameOf(entries->findByPath(stuckFile)), std::nullopt);
    EXPECT_EQ(nameOf(entries->findById("org.example.Chess")), "Chess") << "round " << round;
    EXPECT_EQ(nameOf(entries->findByPath(applications(data) + "/org.example.Chess.desktop")),
              "Chess");
  }
  // Its workers are still stuck: the object goes without waiting for them.
  entries.reset();
}

}  // namespace
}  // namespace proctor
