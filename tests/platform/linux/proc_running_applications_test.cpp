/*
 * Tests the listing and ending of processes, first on made-up /proc trees and then on real
 * children. ProcTree writes the files of each process into a temporary directory, and its list()
 * reads them back through a new ProcRunningApplications, so every filter and name rule can be
 * tried without such a process. The later tests start a sleeping child, take its entry from the
 * real list and pass it to forceTerminate, which must act only on the very process that was
 * listed.
 */
#include "platform/linux/proc_running_applications.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "support/sleeping_child.h"

namespace proctor {

// Defined in the namespace of ApplicationInfo, not in the unnamed one below, so that
// argument-dependent lookup finds it when whole vectors are compared.
bool operator==(const ApplicationInfo& left, const ApplicationInfo& right) {
  return left.processId == right.processId && left.localizedName == right.localizedName &&
         left.bundleIdentifier == right.bundleIdentifier &&
         left.executableUrl == right.executableUrl && left.startTime == right.startTime;
}

// GoogleTest finds this by the argument's namespace and uses it to print entries of a failed
// comparison.
void PrintTo(const ApplicationInfo& application, std::ostream* out) {
  *out << "{" << application.processId << ", " << application.localizedName.value_or("<none>")
       << ", " << application.bundleIdentifier.value_or("<none>") << ", "
       << application.executableUrl.value_or("<none>") << ", " << application.startTime << "}";
}

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kUser = 1000;
constexpr std::uint64_t kUserFlags = 0x00400100;
constexpr std::uint64_t kKernelThreadFlags = 0x00208040;
constexpr auto kSessionCgroup = "0::/user.slice/user-1000.slice/session-2.scope\n";

// One process directory of a temporary /proc; absent members leave the file out.
struct TreeProcess {
  // The defaults describe a process that list() reports, so a test sets only what it wants to
  // vary.
  int pid = 0;
  std::string statName = "chess";
  char state = 'S';
  std::uint64_t flags = kUserFlags;
  std::uint64_t startTime = 5000;
  // Real, effective, saved and file-system user ids.
  std::string uids = "1000\t1000\t1000\t1000";
  std::optional<std::string> exe = "/usr/games/chess";
  std::optional<std::string> comm = "chess\n";
  std::optional<std::string> cgroup = kSessionCgroup;
  // When false, only the stat file is missing; status and the others are still written.
  bool hasStat = true;
};

// Owns its directory: the constructor creates it under a unique name and the destructor removes it
// with everything added.
class ProcTree {
 public:
  ProcTree() {
    // mkdtemp replaces the six X in place, so the string must be writable and the root is taken
    // from it afterwards.
    std::string pattern = (fs::temp_directory_path() / "proctor-proc-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    m_root = pattern;
    // Entries that are not processes.
    fs::create_directories(m_root / "self");
    fs::create_directories(m_root / "sys" / "kernel");
    std::ofstream(m_root / "uptime") << "1.0 1.0\n";
  }
  ~ProcTree() {
    // With an error code remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
  }

  void add(const TreeProcess& process) {
    const fs::path directory = m_root / std::to_string(process.pid);
    fs::create_directories(directory);
    if (process.hasStat) {
      // Follows the field order of /proc/<pid>/stat: the flags are field 9 and the start time is
      // field 22. The name is written between the brackets unescaped, as the kernel does, so it
      // may itself contain brackets and spaces.
      std::ofstream(directory / "stat")
          << process.pid << " (" << process.statName << ") " << process.state << " 1 "
          << process.pid << " " << process.pid << " 0 -1 " << process.flags
          << " 120 0 0 0 3 1 0 0 20 0 1 0 " << process.startTime
          << " 9920512 512 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
    }
    std::ofstream(directory / "status")
        << "Name:\t" << process.statName << "\nUmask:\t0022\nState:\t" << process.state
        << " (sleeping)\nTgid:\t" << process.pid << "\nUid:\t" << process.uids
        << "\nGid:\t1000\t1000\t1000\t1000\n";
    if (process.exe) {
      // The target need not exist; a dangling link is enough for its text to be read.
      fs::create_symlink(*process.exe, directory / "exe");
    }
    if (process.comm) {
      std::ofstream(directory / "comm") << *process.comm;
    }
    if (process.cgroup) {
      std::ofstream(directory / "cgroup") << *process.cgroup;
    }
  }

  std::vector<ApplicationInfo> list() const {
    return ProcRunningApplications(m_root.string(), kUser).list();
  }

 private:
  fs::path m_root;
};

// Takes the URL before the bundle identifier, since most expected entries have none; the
// initializer puts them back into the order of the members.
ApplicationInfo application(int pid,
                            std::optional<std::string> name,
                            std::optional<std::string> url,
                            std::optional<std::string> bundle = std::nullopt,
                            std::uint64_t startTime = 5000) {
  return {pid, std::move(name), std::move(bundle), std::move(url), startTime};
}

TEST(ProcRunningApplicationsTest, ListsTheUsersRunningProcessesInProcessIdOrder) {
  ProcTree tree;
  // Added out of order, with ids whose text sorts differently from their value.
  tree.add({.pid = 300, .startTime = 7});
  // Linux adds " (deleted)" to the link once the file is gone. The expected name and URL come
  // without it.
  tree.add({.pid = 20, .statName = "chess", .exe = "/opt/Chess Trainer (deleted)"});
  tree.add({.pid = 1000, .state = 'Z', .exe = std::nullopt});  // zombie
  tree.add({.pid = 2, .statName = "kthreadd", .flags = kKernelThreadFlags, .exe = std::nullopt});
  tree.add({.pid = 4000, .uids = "0\t1000\t1000\t1000"});  // another user's, whatever its euid
  tree.add({.pid = 4001, .uids = "1000\t0\t0\t0"});        // ours, though its euid is root
  // Without an executable link the name comes from comm, minus its line end, and there is no URL.
  tree.add({.pid = 4002, .state = 'R', .exe = std::nullopt, .comm = "Chess Helper\n"});
  tree.add({.pid = 4003, .statName = "a) R (b", .state = 'Z'});  // the state after the last ")"
  // Stopping at the first bracket would read the state Z and drop this process. Read from the last
  // one, the state is S and the start time 9.
  tree.add({.pid = 4004, .statName = "a) Z 1 (b", .startTime = 9});
  // These bytes are not valid UTF-8. They stay as they are in the name and are escaped one by one
  // in the URL.
  tree.add({.pid = 4005, .exe = "/opt/\xff\xfe Chess"});
  tree.add({.pid = 4006, .hasStat = false});                           // vanished
  tree.add({.pid = 4007, .exe = std::nullopt, .comm = std::nullopt});  // vanished
  tree.add({.pid = 4008, .exe = "/opt/odd name;#?%&+.bin", .cgroup = std::nullopt});

  // Six of the processes added above are absent: the zombies, the kernel thread, the other user's
  // and the two that vanished.
  const std::vector<ApplicationInfo> expected = {
      application(20, "Chess Trainer", "file:///opt/Chess%20Trainer"),
      application(300, "chess", "file:///usr/games/chess", std::nullopt, 7),
      application(4001, "chess", "file:///usr/games/chess"),
      application(4002, "Chess Helper", std::nullopt),
      application(4004, "chess", "file:///usr/games/chess", std::nullopt, 9),
      application(4005, "\xff\xfe Chess", "file:///opt/%FF%FE%20Chess"),
      application(4008, "odd name;#?%&+.bin", "file:///opt/odd%20name%3B%23%3F%25&+.bin"),
  };
  EXPECT_EQ(tree.list(), expected);
}

TEST(ProcRunningApplicationsTest, BundleIdentifierIsTheApplicationIdOfTheSystemdUnit) {
  constexpr auto kAppSlice = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";
  // A plain hyphen separates the parts of a unit name, and \x2d stands for one inside a part. So
  // firefox\x2desr gives firefox-esr, while app-gnome-chess-trainer-1.scope has a part too many
  // and gives nothing. Snap scopes must end in a UUID, in either letter case, and yield the snap
  // and the application joined by an underscore.
  const struct {
    std::string cgroup;
    std::optional<std::string> bundleIdentifier;
  } kCases[] = {
      {std::string(kAppSlice) + "app-gnome-org.gnome.Chess-4242.scope\n", "org.gnome.Chess"},
      {std::string(kAppSlice) + "app-org.kde.konsole-8d2f0e.scope\n", "org.kde.konsole"},
      {std::string(kAppSlice) + "app-gnome-firefox\\x2desr-1234.scope\n", "firefox-esr"},
      {std::string(kAppSlice) +
           "app-gnome-org.gnome.Evolution\\x2dalarm\\x2dnotify@autostart.service\n",
       "org.gnome.Evolution-alarm-notify"},
      {std::string(kAppSlice) + "app-org.gnome.Chess@12.service\n", "org.gnome.Chess"},
      {std::string(kAppSlice) + "app-flatpak-org.mozilla.firefox-53771.scope\n",
       "org.mozilla.firefox"},
      {std::string(kAppSlice) +
           "snap.chess-trainer.chess-trainer-0b5e6c8e-3f3a-4c59-9c1e-6f1d2b3a4c5d.scope\n",
       "chess-trainer_chess-trainer"},
      {"0::/user.slice/user-1000.slice/"
       "snap.chess.engine-0B5E6C8E-3F3A-4C59-9C1E-6F1D2B3A4C5D.scope\n",
       "chess_engine"},
      // A unit below the application's scope: the innermost unit that names one counts.
      {std::string(kAppSlice) + "app-gnome-org.gnome.Chess-4242.scope/worker\n", "org.gnome.Chess"},
      // The legacy hierarchy, when there is no unified one.
      {"12:pids:/user.slice\n1:name=systemd:/user.slice/user-1000.slice/user@1000.service/"
       "app.slice/app-gnome-gnome\\x2dchess-77.scope\n",
       "gnome-chess"},
      {kSessionCgroup, std::nullopt},
      {"0::/\n", std::nullopt},
      {"", std::nullopt},
      {std::string(kAppSlice) + "app-gnome-chess-trainer-1.scope\n", std::nullopt},
      {std::string(kAppSlice) + "app--1.scope\n", std::nullopt},
      {std::string(kAppSlice) + "app-gnome-org.gnome.Chess.slice\n", std::nullopt},
      {std::string(kAppSlice) + "snap.chess.engine-1234.scope\n", std::nullopt},
      {std::string(kAppSlice) + "dbus.service\n", std::nullopt},
  };
  ProcTree tree;
  int pid = 100;
  for (const auto& testCase : kCases) {
    // Ids count up from 100 and the list is sorted by id, so the entry at an index belongs to the
    // case at that index.
    tree.add({.pid = pid++, .cgroup = testCase.cgroup});
  }
  tree.add({.pid = pid++, .cgroup = std::nullopt});
  const auto applications = tree.list();
  // Must hold before the loop indexes the list. It also shows that a process without an identifier
  // is still listed.
  ASSERT_EQ(applications.size(), std::size(kCases) + 1);
  for (std::size_t index = 0; index < std::size(kCases); ++index) {
    EXPECT_EQ(applications[index].bundleIdentifier, kCases[index].bundleIdentifier)
        << kCases[index].cgroup;
  }
  EXPECT_EQ(applications.back().bundleIdentifier, std::nullopt);
}

TEST(ProcRunningApplicationsTest, MissingRootListsNothing) {
  EXPECT_TRUE(ProcRunningApplications("/nonexistent/proctor-proc", kUser).list().empty());
}

// Returns a copy, so the entry stays usable after a temporary list is gone.
std::optional<ApplicationInfo> findProcess(const std::vector<ApplicationInfo>& applications,
                                           int pid) {
  const auto found = std::find_if(applications.begin(), applications.end(),
                                  [pid](const auto& entry) { return entry.processId == pid; });
  return found == applications.end() ? std::nullopt : std::optional(*found);
}

TEST(ProcRunningApplicationsRealTest, ListsAChildByItsExecutableAndEndsIt) {
  testing::SleepingChild child("Chess Trainer");
  ProcRunningApplications applications;
  const auto listed = applications.list();
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(), [](const auto& left, const auto& right) {
    return left.processId < right.processId;
  }));
  const auto entry = findProcess(listed, child.pid());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->localizedName, "Chess Trainer");
  EXPECT_EQ(entry->executableUrl, fileUrl(child.executable().string()));
  // Checked apart from the line above, which gets its expected value from fileUrl and so could not
  // notice a space left unescaped by it.
  EXPECT_NE(entry->executableUrl->find("/Chess%20Trainer"), std::string::npos);
  EXPECT_NE(entry->startTime, 0u);

  EXPECT_EQ(applications.forceTerminate(*entry), TerminationResult::requested);
  // The signal that ended the child is compared, so an exit for another reason does not pass.
  EXPECT_EQ(child.waitForEnd(), SIGKILL);
  // The id now belongs to no process, or to another one that was not listed.
  EXPECT_EQ(applications.forceTerminate(*entry), TerminationResult::gone);
}

TEST(ProcRunningApplicationsRealTest, ProcessWithAnotherStartTimeIsNotSignalled) {
  testing::SleepingChild child("Chess Trainer");
  ProcRunningApplications applications;
  auto entry = findProcess(applications.list(), child.pid());
  ASSERT_TRUE(entry);
  // Id and start time together identify a process. One tick off stands for an id that has passed
  // to a newer process since the listing.
  ++entry->startTime;
  EXPECT_EQ(applications.forceTerminate(*entry), TerminationResult::gone);
  EXPECT_TRUE(child.running());
}

TEST(ProcRunningApplicationsRealTest, IdsThatNoProcessHasAreNeverSignalled) {
  testing::SleepingChild child("Chess Trainer");
  ProcRunningApplications applications;
  // For kill, 0 means the caller's own process group, -1 every process it may signal, and a
  // negative id a whole group. Passed on unchecked, these could end the test itself or the child.
  for (const int pid : {0, -1, -child.pid(), testing::unusedProcessId()}) {
    ApplicationInfo application;
    application.processId = pid;
    EXPECT_EQ(applications.forceTerminate(application), TerminationResult::gone) << pid;
  }
  EXPECT_TRUE(child.running());
}

TEST(ProcRunningApplicationsRealTest, RefusalBySystemIsReported) {
  // Only root can start the child and then switch a helper to another user, so the test is skipped
  // otherwise.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to start a process that another user may not signal";
  }
  testing::SleepingChild child("Chess Trainer");
  const auto entry = findProcess(ProcRunningApplications().list(), child.pid());
  ASSERT_TRUE(entry);
  // A helper that has given up root asks to end the root-owned child.
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  // The forked copy leaves through _exit, so it runs no exit handlers and does not carry on with
  // the tests. Its status tells the outcomes apart: 0 for refused, 1 for any other result, 2 if
  // root could not be given up.
  if (helper == 0) {
    constexpr uid_t kNobody = 65534;
    // The group has to change first, because after setuid the process no longer has the right to
    // change it.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(2);
    }
    const auto result = ProcRunningApplications("/proc", kNobody).forceTerminate(*entry);
    ::_exit(result == TerminationResult::refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  // A helper ended by a signal has no exit status, so this is checked before the status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(child.running());
}

}  // namespace
}  // namespace proctor
