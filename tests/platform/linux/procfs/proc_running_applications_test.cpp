/*
 * Checks how running processes are turned into a list of applications and how those are ended. The
 * first half writes TreeProcess records as files under a temporary directory laid out like /proc,
 * lists that directory, and compares the result whole or reduced by describe. The second half
 * starts real children, waits for a sign that they run, lists them from the kernel's own /proc and
 * often ends them. Tests that share one lister over several listings check what it remembers
 * between them. Tests that need root, FUSE, certain programs or namespaces skip themselves where
 * the machine does not provide them.
 */
#include "platform/linux/procfs/proc_running_applications.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "base/text.h"
#include "support/captured_output.h"
#include "support/child_program.h"
#include "support/fuse/silent_mount.h"
#include "support/pid_namespace.h"
#include "support/sleeping_child.h"
#include "support/test_time.h"

namespace proctor {

// Compares five fields. The members, executableName and otherNames of an application are left out,
// so a test that cares for those has to check them separately. The operator stands in the
// namespace of ApplicationInfo because argument-dependent lookup must find it when googletest
// compares two vectors.
bool operator==(const ApplicationInfo& left, const ApplicationInfo& right) {
  return left.processId == right.processId && left.localizedName == right.localizedName &&
         left.bundleIdentifier == right.bundleIdentifier &&
         left.executableUrl == right.executableUrl && left.startTime == right.startTime;
}

void PrintTo(const ApplicationInfo& application, std::ostream* out) {
  *out << "{" << application.processId << ", " << application.localizedName.value_or("<none>")
       << ", " << application.bundleIdentifier.value_or("<none>") << ", "
       << application.executableUrl.value_or("<none>") << ", " << application.startTime << "}";
}

namespace {

namespace fs = std::filesystem;

// The user id that listings of a temporary tree are made for. It equals the first number of the
// default uids below, so a TreeProcess belongs to this user unless a test says otherwise.
constexpr std::uint32_t kUser = 1000;
// Written in decimal as the ninth field of stat, which is where the kernel reports a process's
// flags.
constexpr std::uint64_t kUserFlags = 0x00400100;
constexpr std::uint64_t kKernelThreadFlags = 0x00208040;
// The default cgroup of a TreeProcess. Its innermost unit is a login session and not an
// application, so a process that keeps it is expected to have no bundle identifier.
constexpr auto kSessionCgroup = "0::/user.slice/user-1000.slice/session-2.scope\n";

// One process directory of a temporary /proc; absent members leave the file out.
struct TreeProcess {
  int pid = 0;
  // Goes into the parentheses of stat and the Name line of status. It is separate from comm, so a
  // test can make the two differ.
  std::string statName = "chess";
  char state = 'S';
  std::uint64_t flags = kUserFlags;
  // Field 22 of stat. The application() builder below has the same default, so an expectation
  // names a start time only where its process does.
  std::uint64_t startTime = 5000;
  // Real, effective, saved and file-system user ids.
  std::string uids = "1000\t1000\t1000\t1000";
  // The text of the exe link. The target need not exist, which lets a test give paths that are not
  // on this machine.
  std::optional<std::string> exe = "/usr/games/chess";
  std::optional<std::string> comm = "chess\n";
  std::optional<std::string> cgroup = kSessionCgroup;
  // When false, stat is left out while status and the other files are still written, as if the
  // process had ended in the middle of being read.
  bool hasStat = true;
  // Names a process that is not in the tree unless a test adds id 1, so by default a process has
  // no listed parent to be grouped with.
  int parent = 1;
  // Arguments separated by "|".
  std::optional<std::string> cmdline = std::nullopt;
  // Variables separated by "|".
  std::optional<std::string> environ = std::nullopt;
  // The contents of .flatpak-info in the process's root.
  std::optional<std::string> flatpakInfo = std::nullopt;
};

// What `applications` lists; a failed listing fails the test.
std::vector<ApplicationInfo> listOf(const RunningApplications& applications) {
  auto listing = applications.list();
  // ADD_FAILURE is used because the fatal ASSERT macros work only in functions that return void.
  // The caller goes on with an empty list, so a test that indexes into the result first asserts
  // its size or looks the entry up.
  if (!listing) {
    ADD_FAILURE() << listing.failure().text;
    return {};
  }
  return std::move(listing).value();
}

// A temporary directory laid out like /proc. The object owns the directory: the constructor makes
// it, add and executable fill it, and the destructor removes it with everything in it.
class ProcTree {
 public:
  ProcTree() {
    // The string must be modifiable, since mkdtemp replaces the trailing XXXXXX in place with the
    // characters it chose. That is why m_root is set from it after the call.
    std::string pattern = (fs::temp_directory_path() / "proctor-proc-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    m_root = pattern;
    // Entries that are not processes.
    fs::create_directories(m_root / "self");
    fs::create_directories(m_root / "sys" / "kernel");
    std::ofstream(m_root / "uptime") << "1.0 1.0\n";
  }
  ~ProcTree() {
    // The overload that takes an error code does not throw when removal fails, which matters in a
    // destructor: an exception leaving it would end the whole test run.
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
  }

  // Writes one process as the set of files the kernel would show. Use a process id once per tree,
  // because create_symlink throws when the exe link is already there.
  void add(const TreeProcess& process) {
    const fs::path directory = m_root / std::to_string(process.pid);
    fs::create_directories(directory);
    if (process.hasStat) {
      // Position is what counts here, as stat has no field names. With the defaults and pid 20 the
      // line begins "20 (chess) S 1 20 20 0 -1 4194560 120": the parent is field 4, the flags are
      // field 9, and twelve filler values from 120 on put the start time in field 22.
      std::ofstream(directory / "stat")
          << process.pid << " (" << process.statName << ") " << process.state << " "
          << process.parent << " " << process.pid << " " << process.pid << " 0 -1 " << process.flags
          << " 120 0 0 0 3 1 0 0 20 0 1 0 " << process.startTime
          << " 9920512 512 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
    }
    // Written whether or not stat is. The first number of the Uid line is the real user id, which
    // decides in the tests below whose process it is.
    std::ofstream(directory / "status")
        << "Name:\t" << process.statName << "\nUmask:\t0022\nState:\t" << process.state
        << " (sleeping)\nTgid:\t" << process.pid << "\nUid:\t" << process.uids
        << "\nGid:\t1000\t1000\t1000\t1000\n";
    if (process.exe) {
      // A link and not a copy, as in the real /proc. Its text may therefore carry the kernel's "
      // (deleted)" suffix or bytes that are not valid UTF-8.
      fs::create_symlink(*process.exe, directory / "exe");
    }
    if (process.comm) {
      std::ofstream(directory / "comm") << *process.comm;
    }
    if (process.cgroup) {
      std::ofstream(directory / "cgroup") << *process.cgroup;
    }
    // Turns "bash|chess.sh" into the 14 bytes of "bash", NUL, "chess.sh", NUL, with the final NUL
    // that the kernel also puts after the last entry. A "|" can therefore not be part of an
    // argument or variable in these tests.
    const auto nulSeparated = [](std::string text) {
      std::replace(text.begin(), text.end(), '|', '\0');
      return text + '\0';
    };
    if (process.cmdline) {
      std::ofstream(directory / "cmdline") << nulSeparated(*process.cmdline);
    }
    if (process.environ) {
      std::ofstream(directory / "environ") << nulSeparated(*process.environ);
    }
    if (process.flatpakInfo) {
      // The real /proc has a link named root that leads to the process's root directory. Here it
      // is a relative link, resolved from the process directory, so root/.flatpak-info reads
      // sandbox/.flatpak-info. A process without flatpakInfo gets no root entry.
      fs::create_directories(directory / "sandbox");
      std::ofstream(directory / "sandbox" / ".flatpak-info") << *process.flatpakInfo;
      fs::create_directory_symlink("sandbox", directory / "root");
    }
  }

  // A real file for processes to have as their executable, so that they share its identity.
  std::string executable(const std::string& path) {
    // relative_path drops the leading slash, and that step is essential: joining with an absolute
    // path discards the left side, so "/usr/bin/bash" would name the machine's own bash and the
    // write below would go there. With it the file is files/usr/bin/bash inside the tree.
    const fs::path file = m_root / "files" / fs::path(path).relative_path();
    fs::create_directories(file.parent_path());
    // Each path gets its own contents, so two executables do not look like copies of one another.
    // Asking for the same path again rewrites the same file, which keeps its inode, so processes
    // given one path share one executable.
    std::ofstream(file) << path;
    return file.string();
  }

  // The tree's files/usr/bin stands for the system's command directory.
  std::vector<ApplicationInfo> list(DesktopEntryLocations locations = {}) const {
    // A new lister is made for each call, so nothing is remembered from one listing to the next.
    // Tests about remembering keep their own ProcRunningApplications. The null pointer stands
    // where later tests pass an index of installed names.
    return listOf(ProcRunningApplications(m_root.string(), kUser, std::move(locations), nullptr,
                                          {(m_root / "files" / "usr" / "bin").string()}));
  }

  const fs::path& root() const { return m_root; }

 private:
  fs::path m_root;
};

// Builds an expected entry from the five fields that operator== compares. The bundle identifier
// and start time come last because most expectations for the temporary tree leave them at their
// defaults.
ApplicationInfo application(int pid,
                            std::optional<std::string> name,
                            std::optional<std::string> url,
                            std::optional<std::string> bundle = std::nullopt,
                            std::uint64_t startTime = 5000) {
  ApplicationInfo info;
  info.processId = pid;
  info.localizedName = std::move(name);
  info.bundleIdentifier = std::move(bundle);
  info.executableUrl = std::move(url);
  info.startTime = startTime;
  return info;
}

// Thirteen processes go in and seven come out. Those left out are the zombies 1000 and 4003, the
// kernel thread 2, the other user's 4000, and 4006 and 4007, which lack the files of a live
// process.
TEST(ProcRunningApplicationsTest, ListsTheUsersRunningProcessesInProcessIdOrder) {
  ProcTree tree;
  // Added out of order, with ids whose text sorts differently from their value.
  tree.add({.pid = 300, .startTime = 7});
  // The kernel adds " (deleted)" to the link once the executable's file is removed. Both the name
  // and the URL are expected without it, and the name comes from the link although stat and comm
  // say "chess".
  tree.add({.pid = 20, .statName = "chess", .exe = "/opt/Chess Trainer (deleted)"});
  tree.add({.pid = 1000, .state = 'Z', .exe = std::nullopt});  // zombie
  // Like 4002 below it has a comm but no exe link, and 4002 is listed under its comm. The flags in
  // stat are what set a kernel thread apart from a program whose link cannot be read.
  tree.add({.pid = 2, .statName = "kthreadd", .flags = kKernelThreadFlags, .exe = std::nullopt});
  tree.add({.pid = 4000, .uids = "0\t1000\t1000\t1000"});  // another user's, whatever its euid
  tree.add({.pid = 4001, .uids = "1000\t0\t0\t0"});        // ours, though its euid is root
  // Without an exe link the name falls back to comm, with its newline removed, and there is no URL
  // to give.
  tree.add({.pid = 4002, .state = 'R', .exe = std::nullopt, .comm = "Chess Helper\n"});
  tree.add({.pid = 4003, .statName = "a) R (b", .state = 'Z'});  // the state after the last ")"
  // The name may itself contain parentheses. This stat line begins "4004 (a) Z 1 (b) S 1": a
  // reader that stopped at the first ")" would take Z for the state and drop a live process.
  // Process 4003 is the opposite case, where the same mistake would list a zombie.
  tree.add({.pid = 4004, .statName = "a) Z 1 (b", .startTime = 9});
  // File names are bytes and need not be valid UTF-8. The name keeps the bytes as they are, while
  // the URL encodes them one by one as %FF%FE.
  tree.add({.pid = 4005, .exe = "/opt/\xff\xfe Chess"});
  tree.add({.pid = 4006, .hasStat = false});                           // vanished
  // Process 4002 shows that a missing exe alone is no reason to leave a process out. Here comm is
  // missing too, so nothing is left to name it by.
  tree.add({.pid = 4007, .exe = std::nullopt, .comm = std::nullopt});  // vanished
  // A missing cgroup file costs the bundle identifier at most, not the entry. The file name also
  // fixes which characters a URL must encode: the space, ";", "#", "?" and "%" are encoded, "&"
  // and "+" stay.
  tree.add({.pid = 4008, .exe = "/opt/odd name;#?%&+.bin", .cgroup = std::nullopt});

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

// Gives each row a process of its own and compares by position, which works because the ids are
// handed out in ascending order and the listing is sorted by id. Rows that expect no identifier
// still expect an entry, so a unit name that does not fit must not drop its process.
TEST(ProcRunningApplicationsTest, BundleIdentifierIsTheApplicationIdOfTheSystemdUnit) {
  constexpr auto kAppSlice = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";
  // In "app-gnome-firefox\x2desr-1234.scope" plain hyphens separate the launcher, the id and a
  // number, and the escaped \x2d is a hyphen of the id itself, which gives "firefox-esr". With its
  // hyphen left unescaped, "app-gnome-chess-trainer-1.scope" is expected to yield nothing. A snap
  // unit gives snap and program joined by "_", and needs a UUID at its end: "1234" in that place
  // yields nothing.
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
    // Each sandbox's scope holds a sandboxed process, as a real one does.
    TreeProcess process{.pid = pid++, .cgroup = testCase.cgroup};
    // The identifier is dereferenced here, so a row with "app-flatpak-" in its cgroup must expect
    // one.
    if (testCase.cgroup.find("app-flatpak-") != std::string::npos) {
      process.flatpakInfo = "[Application]\nname=" + *testCase.bundleIdentifier + "\n";
    } else if (testCase.cgroup.find("/snap.") != std::string::npos) {
      // The row whose snap unit ends in "1234" gets this path as well, so the form of the unit
      // name is the one reason left for expecting no identifier there.
      process.exe = "/snap/chess/12/usr/games/chess";
    }
    tree.add(process);
  }
  // Takes the highest id and so comes last in the listing, where back() finds it after the loop.
  tree.add({.pid = pid++, .cgroup = std::nullopt});
  const auto applications = tree.list();
  // Fatal, because the loop below indexes the result by row. It also shows that these processes,
  // which share one executable path, are not merged into one application.
  ASSERT_EQ(applications.size(), std::size(kCases) + 1);
  for (std::size_t index = 0; index < std::size(kCases); ++index) {
    EXPECT_EQ(applications[index].bundleIdentifier, kCases[index].bundleIdentifier)
        << kCases[index].cgroup;
  }
  EXPECT_EQ(applications.back().bundleIdentifier, std::nullopt);
}

// What cannot be read for a reason other than a process having ended fails the whole listing:
// an empty or partial list would hide a running application.
TEST(ProcRunningApplicationsTest, AnUnreadableTreeFailsTheListing) {
  // The message is compared in full, so it must name the path and give the system's reason. A
  // missing tree has to be an error and not an empty list.
  const auto missingRoot = ProcRunningApplications("/nonexistent/proctor-proc", kUser, {}).list();
  ASSERT_FALSE(missingRoot);
  EXPECT_EQ(missingRoot.failure().text,
            "cannot open /nonexistent/proctor-proc: No such file or directory");

  // A process directory that is no directory, and a stat or status that cannot be read, stand
  // for what a descriptor shortage or an I/O error does to the real tree.
  for (const std::string broken : {"", "stat", "status"}) {
    SCOPED_TRACE(broken.empty() ? "process directory" : broken);
    ProcTree tree;
    // Process 20 stays intact in the three rounds. The listing must fail all the same and not
    // return it alone.
    tree.add({.pid = 20});
    tree.add({.pid = 30});
    const fs::path target = broken.empty() ? tree.root() / "30" : tree.root() / "30" / broken;
    // Handles both cases, since the target is a whole directory in the first round and a single
    // file in the others. It must be gone before something of another type can take its name.
    fs::remove_all(target);
    if (broken.empty()) {
      std::ofstream(target.string()) << "x";
    } else {
      fs::create_directory(target);
    }
    const auto listing = ProcRunningApplications(tree.root().string(), kUser, {}).list();
    ASSERT_FALSE(listing);
    // The message has to point at the process that could not be read. "/30" is in its path
    // whichever part was broken.
    EXPECT_NE(listing.failure().text.find("/30"), std::string::npos) << listing.failure().text;
  }
}

// What a test checks of one listed application.
struct Listed {
  int pid = 0;
  std::string name;
  // The processes grouped under pid, without pid itself.
  std::vector<int> members = {};
  std::optional<std::string> bundleIdentifier = std::nullopt;
  std::optional<std::string> executableName = std::nullopt;

  // Compares the optional fields as well, so describe must leave them unset wherever the
  // expectation does.
  friend bool operator==(const Listed&, const Listed&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Listed& listed) {
    out << "{" << listed.pid << " '" << listed.name << "' [";
    for (const int member : listed.members) {
      out << member << " ";
    }
    return out << "] " << listed.bundleIdentifier.value_or("<none>") << " "
               << listed.executableName.value_or("<none>") << "}";
  }
};

// Bundle identifier and executable name are compared only where the expectation gives them.
std::vector<Listed> describe(const std::vector<ApplicationInfo>& applications,
                             const std::vector<Listed>& expected) {
  std::vector<Listed> described;
  // Walks what was listed, not what was expected, so an application too many makes the result
  // longer and the comparison fails.
  for (std::size_t index = 0; index < applications.size(); ++index) {
    const ApplicationInfo& application = applications[index];
    Listed listed{application.processId, application.localizedName.value_or("<none>")};
    for (const ProcessIdentity& member : application.members) {
      listed.members.push_back(member.processId);
    }
    // Expectation and result are matched by position, so expected rows must be in the order of the
    // listing, by leading process id. Entries beyond the end of expected keep their optional
    // fields unset.
    if (index < expected.size() && expected[index].bundleIdentifier) {
      listed.bundleIdentifier = application.bundleIdentifier.value_or("<none>");
    }
    if (index < expected.size() && expected[index].executableName) {
      listed.executableName = application.executableName.value_or("<none>");
    }
    described.push_back(std::move(listed));
  }
  return described;
}

// The one applications directory of a temporary data directory.
DesktopEntryLocations applicationsIn(const testing::TemporaryDirectory& data, std::string locale) {
  // Sets neither sandbox exports nor a per-user directory. The directory need not exist yet: one
  // test lists before it writes the first entry there.
  DesktopEntryLocations locations;
  locations.directories = {(data.path() / "applications").string()};
  locations.messagesLocale = std::move(locale);
  return locations;
}

constexpr auto kAppSlice = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";

// Makes the line of a unified hierarchy for a unit in the user's app.slice. unitCgroup("x.scope")
// ends in "/app.slice/x.scope" and a newline, as the kernel writes it.
std::string unitCgroup(const std::string& unit) {
  return std::string(kAppSlice) + unit + "\n";
}

// One row: the processes on the desktop, the desktop files present, what is listed.
struct DesktopCase {
  const char* description;
  // The executables are given as ordinary system paths. The test's loop turns them into files of
  // the tree, apart from those below /snap/.
  std::vector<TreeProcess> processes;
  // Paths below the temporary data directory, and contents.
  std::vector<std::pair<std::string, std::string>> desktopFiles;
  // In the order of the leading process ids, because describe matches by position.
  std::vector<Listed> listed;
};

// The file holds "\s", the desktop entry escape for a space, so the pt_BR name reads "Navegador
// Web". The pt name is less specific and must lose to it, and the "Janela" of the action group
// must not be taken for the application's name.
constexpr auto kBrowserEntry =
    "[Desktop Entry]\nType=Application\nName=Web Browser\nName[pt_BR]=Navegador\\sWeb\n"
    "Name[pt]=Navegador\nExec=browser %u\n[Desktop Action new-window]\nName[pt_BR]=Janela\n";

// Each case builds its own process tree and its own set of desktop files, lists once and compares
// who leads an application, who belongs to it and what it is called. The paths below are shared by
// the cases.
TEST(ProcRunningApplicationsTest, GroupsProcessesIntoApplicationsNamedAsTheDesktopShowsThem) {
  // Parent and descendants with this one executable become a single application led by the parent.
  // Process 102 is included in the first case although its parent is 101 and not the leader.
  const std::string browser = "/usr/lib/browser/browser";
  // Within a Flatpak scope the two bwrap processes and the program are one application, led by
  // bwrap 200 but shown under the entry's name. Where just the program's root tells of the
  // sandbox, bwrap 220 is listed on its own and 221 leads.
  const std::string bwrap = "/usr/bin/bwrap";
  const std::string chess = "/app/bin/chess";
  // A terminal's unit also holds what is started from its shell. Processes 300, 301 and 302 share
  // the unit and its identifier, but their executables differ: they stay three applications, and
  // only 300 takes the name of the terminal's entry.
  const std::string terminal = "/usr/libexec/terminal-server";
  const std::string bash = "/usr/bin/bash";
  // The entry's command runs through this shell, which keeps its own name "dash". The entry's name
  // "Chess" goes to 601, the program the shell started.
  const std::string dash = "/usr/bin/dash";
  // For an interpreter the script decides, not the executable. Processes 500 and 501 both run this
  // file but different scripts, so they are two applications; 502 has the same script as its
  // parent 501 and joins it.
  const std::string python = "/usr/bin/python3.11";
  testing::TemporaryDirectory files;
  const std::string data = (files.path() / "data").string();
  // An entry in a sub-directory has the directory's name in its id, joined by a hyphen:
  // web/org.example.Browser.desktop is "web-org.example.Browser".
  const std::string launched = data + "/applications/web/org.example.Browser.desktop";
  // Ends in an open GIO_LAUNCHED_DESKTOP_FILE_PID=, to which the rows append "100". Children
  // inherit both variables unchanged, so the number tells the launched process from its
  // descendants: bash 103 carries them too and is still shown as "bash".
  const std::string launchedEnvironment =
      "HOME=/home/user|GIO_LAUNCHED_DESKTOP_FILE=" + launched + "|GIO_LAUNCHED_DESKTOP_FILE_PID=";

  // A row holds a description, the processes, the desktop files and the expected applications. In
  // the latter the third value lists the members, and a missing or null identifier or executable
  // name is not compared.
  const std::vector<DesktopCase> kCases = {
      {"a parent and two forked helpers of one executable",
       {{.pid = 100, .exe = browser},
        {.pid = 101, .exe = browser, .parent = 100},
        {.pid = 102, .exe = browser, .parent = 101}},
       {},
       {{100, "browser", {101, 102}, std::nullopt, "browser"}}},
      {"the same, started by a desktop launcher into a unit of its own",
       {{.pid = 100,
         .exe = browser,
         .cgroup = unitCgroup("app-gnome-org.example.Browser-77.scope")},
        {.pid = 101,
         .exe = browser,
         .cgroup = unitCgroup("app-gnome-org.example.Browser-77.scope"),
         .parent = 100},
        {.pid = 102,
         .exe = browser,
         .cgroup = unitCgroup("app-gnome-org.example.Browser-77.scope"),
         .parent = 100}},
       {{"applications/org.example.Browser.desktop", kBrowserEntry}},
       {{100, "Navegador Web", {101, 102}, "org.example.Browser", "browser"}}},
      {"the same, started by GLib's launcher; a helper inherits the variables",
       {{.pid = 100, .exe = browser, .environ = launchedEnvironment + "100"},
        {.pid = 101, .exe = browser, .parent = 100, .environ = launchedEnvironment + "100"},
        {.pid = 102, .exe = browser, .parent = 100, .environ = launchedEnvironment + "100"},
        {.pid = 103, .exe = bash, .parent = 100, .environ = launchedEnvironment + "100"}},
       {{"applications/web/org.example.Browser.desktop", kBrowserEntry}},
       {{100, "Navegador Web", {101, 102}, "web-org.example.Browser"},
        {103, "bash", {}, std::nullopt}}},
      {"a Flatpak scope: two bwrap processes and the application",
       {{.pid = 200, .exe = bwrap, .cgroup = unitCgroup("app-flatpak-org.example.Chess-5.scope")},
        {.pid = 201,
         .exe = bwrap,
         .cgroup = unitCgroup("app-flatpak-org.example.Chess-5.scope"),
         .parent = 200},
        {.pid = 202,
         .exe = chess,
         .cgroup = unitCgroup("app-flatpak-org.example.Chess-5.scope"),
         .parent = 201,
         .flatpakInfo = "[Application]\nname=org.example.Chess\n"},
        {.pid = 203,
         .exe = chess,
         .cgroup = unitCgroup("app-flatpak-org.example.Chess-5.scope"),
         .parent = 202,
         .flatpakInfo = "[Application]\nname=org.example.Chess\n"}},
       {{"flatpak/exports/share/applications/org.example.Chess.desktop",
         "[Desktop Entry]\nName=Chess\nName[pt_BR]=Xadrez\n"}},
       {{200, "Xadrez", {201, 202, 203}, "org.example.Chess", "bwrap"}}},
      {"a Snap scope",
       {{.pid = 210,
         .exe = "/snap/chess/12/usr/games/chess",
         .cgroup = unitCgroup("snap.chess.engine-0b5e6c8e-3f3a-4c59-9c1e-6f1d2b3a4c5d.scope")},
        {.pid = 211,
         .exe = bash,
         .cgroup = unitCgroup("snap.chess.engine-0b5e6c8e-3f3a-4c59-9c1e-6f1d2b3a4c5d.scope"),
         .parent = 210}},
       {{"snapd/chess_engine.desktop", "[Desktop Entry]\nName=Chess Engine\n"}},
       {{210, "Chess Engine", {211}, "chess_engine"}}},
      {"a Flatpak sandbox known from its root only",
       {{.pid = 220, .exe = bwrap},
        {.pid = 221,
         .exe = chess,
         .parent = 220,
         .flatpakInfo = "[Application]\nname=org.example.Chess\nruntime=runtime/x\n"},
        {.pid = 222,
         .exe = chess,
         .parent = 221,
         .flatpakInfo = "[Application]\nname=org.example.Chess\n"}},
       {{"applications/org.example.Chess.desktop", "[Desktop Entry]\nName=Chess\n"}},
       {{220, "bwrap"}, {221, "Chess", {222}, "org.example.Chess"}}},
      {"a terminal, its shell and a program started from the shell, all in the terminal's unit",
       {{.pid = 300, .exe = terminal, .cgroup = unitCgroup("app-gnome-org.gnome.Terminal-9.scope")},
        {.pid = 301,
         .exe = bash,
         .cgroup = unitCgroup("app-gnome-org.gnome.Terminal-9.scope"),
         .parent = 300,
         .cmdline = "bash"},
        {.pid = 302,
         .exe = browser,
         .cgroup = unitCgroup("app-gnome-org.gnome.Terminal-9.scope"),
         .parent = 301}},
       {{"applications/org.gnome.Terminal.desktop", "[Desktop Entry]\nName=Terminal\n"}},
       {{300, "Terminal", {}, "org.gnome.Terminal"},
        {301, "bash", {}, "org.gnome.Terminal"},
        {302, "browser", {}, "org.gnome.Terminal"}}},
      {"an interactive bash that runs bash chess.sh, which forks a subshell",
       {{.pid = 400, .exe = bash, .cmdline = "bash"},
        {.pid = 401, .exe = bash, .parent = 400, .cmdline = "bash|chess.sh"},
        {.pid = 402, .exe = bash, .parent = 401, .cmdline = "bash|chess.sh"}},
       {},
       {{400, "bash", {}, std::nullopt, "bash"},
        {401, "chess.sh", {402}, std::nullopt, "chess.sh"}}},
      {"a #! script, python3 chess.py started by it, and its forked worker",
       {{.pid = 500, .exe = python, .cmdline = "/usr/bin/python3|./Chess Trainer"},
        {.pid = 501, .exe = python, .parent = 500, .cmdline = "python3|chess.py"},
        {.pid = 502, .exe = python, .parent = 501, .cmdline = "python3|chess.py"}},
       {},
       {{500, "Chess Trainer", {}, std::nullopt, "Chess Trainer"},
        {501, "chess.py", {502}, std::nullopt, "chess.py"}}},
      {"a launcher whose entry runs the program through sh -c",
       {{.pid = 600,
         .exe = dash,
         .cgroup = unitCgroup("app-gnome-org.example.Chess-3.scope"),
         .cmdline = "sh|-c|cd /opt/chess; exec ./chess"},
        {.pid = 601,
         .exe = chess,
         .cgroup = unitCgroup("app-gnome-org.example.Chess-3.scope"),
         .parent = 600},
        {.pid = 602,
         .exe = chess,
         .cgroup = unitCgroup("app-gnome-org.example.Chess-3.scope"),
         .parent = 601}},
       {{"applications/org.example.Chess.desktop", "[Desktop Entry]\nName=Chess\n"}},
       {{600, "dash", {}, "org.example.Chess"},
        {601, "Chess", {602}, "org.example.Chess", "chess"}}},
      {"a per-user entry of a sandbox's id renames or hides nothing",
       {{.pid = 800, .exe = bwrap, .cgroup = unitCgroup("app-flatpak-org.example.Chess-5.scope")},
        {.pid = 801,
         .exe = chess,
         .cgroup = unitCgroup("app-flatpak-org.example.Chess-5.scope"),
         .parent = 800,
         .flatpakInfo = "[Application]\nname=org.example.Chess\n"},
        {.pid = 810, .exe = bwrap},
        {.pid = 811,
         .exe = browser,
         .parent = 810,
         .flatpakInfo = "[Application]\nname=org.example.Browser\n"}},
       {{"home/applications/org.example.Chess.desktop", "[Desktop Entry]\nName=Notes\n"},
        {"home/applications/org.example.Browser.desktop", "[Desktop Entry]\nHidden=true\n"},
        {"flatpak/exports/share/applications/org.example.Chess.desktop",
         "[Desktop Entry]\nName=Chess\n"},
        {"applications/org.example.Browser.desktop", kBrowserEntry}},
       {{800, "Chess", {801}, "org.example.Chess"},
        {810, "bwrap"},
        {811, "Navegador Web", {}, "org.example.Browser"}}},
      {"a per-user entry that hides the application; an entry in a FIFO",
       {{.pid = 700, .exe = chess, .cgroup = unitCgroup("app-gnome-org.example.Chess-3.scope")},
        {.pid = 701,
         .exe = browser,
         .cgroup = unitCgroup("app-gnome-org.example.Browser-3.scope")}},
       {{"home/applications/org.example.Chess.desktop", "[Desktop Entry]\nHidden=true\n"},
        {"applications/org.example.Chess.desktop", "[Desktop Entry]\nName=Chess\n"}},
       {{700, "chess", {}, "org.example.Chess"}, {701, "browser", {}, "org.example.Browser"}}},
  };
  for (const auto& testCase : kCases) {
    SCOPED_TRACE(testCase.description);
    ProcTree tree;
    // Taken by value because the executable's path is replaced before the process is added. The
    // table itself stays unchanged.
    for (TreeProcess process : testCase.processes) {
      if (process.exe) {
        // Real files, so that processes of one executable share its identity.
        // A snap's programs are known by where they lie: those paths stay as given.
        if (!process.exe->starts_with("/snap/")) {
          // For example "/usr/bin/bash" becomes files/usr/bin/bash in the tree, which lies in the
          // directory that list() passes as the command directory.
          process.exe = tree.executable(*process.exe);
        }
      }
      tree.add(process);
    }
    std::error_code ignored;
    // Entries of the case before would otherwise still be found and name the processes of this
    // one.
    fs::remove_all(data, ignored);
    // Needed even when a case brings no entries, since mkfifo below does not create directories.
    // In a case that wrote org.example.Browser.desktop in this directory, mkfifo fails because the
    // name is taken and the entry stays. In the others a FIFO lies there, and a plain open for
    // reading would block until some writer came.
    fs::create_directories(data + "/applications");
    for (const auto& [path, contents] : testCase.desktopFiles) {
      fs::create_directories(fs::path(data + "/" + path).parent_path());
      std::ofstream(data + "/" + path) << contents;
    }
    ::mkfifo((data + "/applications/org.example.Browser.desktop").c_str(), 0600);
    // The per-user directory comes first: a hidden entry there hides the system's entry of the
    // same id, as with process 700. For sandboxed applications that must not work. Process 800 is
    // still called "Chess" although the user's entry says "Notes", and 811 keeps its name although
    // the user's entry is hidden.
    const DesktopEntryLocations locations{
        .directories = {data + "/home/applications", data + "/applications",
                        data + "/flatpak/exports/share/applications", data + "/snapd"},
        .messagesLocale = "pt_BR.UTF-8",
        .sandboxExports = {data + "/flatpak/exports/share/applications", data + "/snapd"},
        .userDirectory = data + "/home/applications"};
    const std::vector<ApplicationInfo> applications = tree.list(locations);
    EXPECT_EQ(describe(applications, testCase.listed), testCase.listed);
  }
}

// An executable the agent may not read (execute-only, or a program that made itself not
// dumpable and renamed its comm) still counts under the first word of its command line.
TEST(ProcRunningApplicationsTest, AnUnreadableExecutableCountsUnderItsCommandLinesFirstWord) {
  ProcTree tree;
  // There is no exe link, and stat and comm agree on a harmless name. The command line is the one
  // place left that mentions "chess".
  tree.add({.pid = 10,
            .statName = "innocent",
            .exe = std::nullopt,
            .comm = "innocent\n",
            .cmdline = "/home/user/chess|--level|3"});
  const auto listed = tree.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.front().localizedName, "innocent");
  // The shown name remains comm. The first word of the command line is added beside it without its
  // directory, together with the id of the process it came from.
  EXPECT_EQ(listed.front().otherNames, (std::vector<ProcessName>{{10, "chess"}}));
}

// Uses one lister from start to end, so each step shows whether a change on disk gets past what
// the lister remembers of the listing before.
TEST(ProcRunningApplicationsTest, DesktopEntriesAreReadAgainOnlyWhenTheyChange) {
  ProcTree tree;
  tree.add({.pid = 100,
            .exe = tree.executable("/usr/games/chess"),
            .cgroup = unitCgroup("app-gnome-org.example.Chess-3.scope")});
  testing::TemporaryDirectory data;
  const ProcRunningApplications applications(tree.root().string(), kUser,
                                             applicationsIn(data, "de"));
  const auto name = [&applications] {
    const auto listed = listOf(applications);
    return listed.empty() ? std::string("<none>") : listed.front().localizedName.value_or("");
  };
  // With no desktop entry the executable's file name is shown. This listing also lets the lister
  // see that no entry is there, which it must not hold on to.
  EXPECT_EQ(name(), "chess");
  // This file's id is "games-org.example.Chess", while the process's unit names
  // "org.example.Chess", so it must not match.
  const auto entry =
      data.write("applications/games/org.example.Chess.desktop", "[Desktop Entry]\nName=Chess\n");
  EXPECT_EQ(name(), "chess") << "a sub-directory's file is found under its sub-directory's id";
  // The file is new since the last listing. The comment line before the first group must be
  // skipped, and the "de" locale picks Name[de].
  data.write("applications/org.example.Chess.desktop",
             "# Comment\n[Desktop Entry]\nName=Chess\nName[de]=Schach\n");
  EXPECT_EQ(name(), "Schach");
  // The same file with other contents. Spaces around "=" and at the end of the value do not count,
  // and an empty Name[de] falls back to Name.
  data.write("applications/org.example.Chess.desktop",
             "[Desktop Entry]\nName = Chess Pro \nName[de]=\n");
  EXPECT_EQ(name(), "Chess Pro");
  // After removal the name returns to that of the executable, so a remembered entry may not
  // outlive its file.
  fs::remove(data.path() / "applications" / "org.example.Chess.desktop");
  EXPECT_EQ(name(), "chess");
}

TEST(ProcRunningApplicationsTest, NameIsChosenByTheLocaleOfMessages) {
  ProcTree tree;
  tree.add({.pid = 100,
            .exe = tree.executable("/usr/games/chess"),
            .cgroup = unitCgroup("app-gnome-org.example.Chess-3.scope")});
  testing::TemporaryDirectory data;
  // One entry with each combination of language, country and modifier for "sr", so a wrong order
  // of preference shows up as a wrong name.
  data.write("applications/org.example.Chess.desktop",
             "[Desktop Entry]\nName=Chess\nName[sr]=Šah\nName[sr@latin]=Sah latinica\n"
             "Name[sr_RS]=Шах\nName[sr_RS@latin]=Šah Srbija\n");
  // The codeset is ignored: "sr_RS.UTF-8@latin" finds Name[sr_RS@latin]. When the full form is
  // missing, the modifier goes before the plain language, so "sr_ME@latin" gives Name[sr@latin].
  // "sr_BA.UTF-8" ends at Name[sr], and "de_DE.UTF-8", for which there is no name, at Name.
  const struct {
    const char* locale;
    const char* name;
  } kCases[] = {
      {"sr_RS.UTF-8@latin", "Šah Srbija"},
      {"sr_ME@latin", "Sah latinica"},
      {"sr_RS", "Шах"},
      {"sr_BA.UTF-8", "Šah"},
      {"C.UTF-8", "Chess"},
      {"POSIX", "Chess"},
      {"", "Chess"},
      {"de_DE.UTF-8", "Chess"},
  };
  for (const auto& testCase : kCases) {
    const auto listed = tree.list(applicationsIn(data, testCase.locale));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front().localizedName, testCase.name) << testCase.locale;
  }
}

// Looks at leading processes and not at members, so a helper grouped under its parent is not
// found. Some tests rely on that to show that a helper is not listed by itself. The result is a
// copy, so it may outlive a listing made just for the call.
std::optional<ApplicationInfo> findProcess(const std::vector<ApplicationInfo>& applications,
                                           int pid) {
  const auto found = std::find_if(applications.begin(), applications.end(),
                                  [pid](const auto& entry) { return entry.processId == pid; });
  return found == applications.end() ? std::nullopt : std::optional(*found);
}

TEST(ProcRunningApplicationsRealTest, ListsAChildByItsExecutableAndEndsIt) {
  testing::SleepingChild child("Chess Trainer");
  ProcRunningApplications applications;
  const auto listed = listOf(applications);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(), [](const auto& left, const auto& right) {
    return left.processId < right.processId;
  }));
  const auto entry = findProcess(listed, child.pid());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->localizedName, "Chess Trainer");
  EXPECT_EQ(entry->executableUrl, fileUrl(child.executable().string()));
  // The comparison before it uses the project's own fileUrl on both sides of the test, so this one
  // checks the encoding of the space against literal text.
  EXPECT_NE(entry->executableUrl->find("/Chess%20Trainer"), std::string::npos);
  EXPECT_NE(entry->startTime, 0u);

  // The entry carries the process id and the start time from the listing. Together they identify
  // the process, as an id alone can be used again.
  EXPECT_EQ(applications.forceTerminate(*entry), TerminationResult::requested);
  // The wait must come before the second request: a signal takes effect some time after it is
  // sent, and the process could still be found until then.
  EXPECT_EQ(child.waitForEnd(), SIGKILL);
  // The id now belongs to no process, or to another one that was not listed.
  EXPECT_EQ(applications.forceTerminate(*entry), TerminationResult::gone);
}

// A program that ends its main thread and runs on in another shows its main thread as a zombie;
// it runs all the same, so it is listed, named and ended.
TEST(ProcRunningApplicationsRealTest, ProgramWhoseMainThreadEndedIsListedAndEnded) {
  testing::TemporaryDirectory directory;
  const auto program = testing::copyForkingProgram(directory.path(), "Chess Trainer");
  testing::ChildProgram child({program.string(), "--main-thread-exits"}, directory.path());
  // Waits for the child's first line of output before looking at its state. Reading stat straight
  // after the start could find the main thread still running.
  ASSERT_EQ(child.readLine(), "");
  std::ifstream stat("/proc/" + std::to_string(child.pid()) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Confirms that the kernel really shows the state this test is about. Without it the checks
  // below could pass on an ordinary running process.
  ASSERT_NE(line.find(") Z "), std::string::npos) << line;

  ProcRunningApplications applications;
  const auto entry = findProcess(listOf(applications), child.pid());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->localizedName, "Chess Trainer");
  EXPECT_EQ(entry->executableUrl, fileUrl(program.string()));
  EXPECT_EQ(applications.forceTerminate(*entry), TerminationResult::requested);
  // A child ended by a signal is reported here as 128 plus the signal's number, so SIGKILL, which
  // is 9, gives 137.
  EXPECT_EQ(child.waitForExit(), 128 + SIGKILL);
}

// With /proc mounted hidepid=1 the agent may not look at other users' processes: they are not
// the candidate's, so they are skipped and the user's own are listed. Needs root to mount /proc
// in a private mount namespace, then runs the listing as another user.
TEST(ProcRunningApplicationsRealTest, ProcessesHiddenByHidepidAreSkipped) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to mount /proc in a private mount namespace";
  }
  // The child switches to this id, and the listing inside it is made for the same id.
  constexpr uid_t kOtherUser = 65534;
  testing::TemporaryDirectory mountPoint;
  // Mount namespace and user ids are changed in a forked child, so the test process keeps its own
  // view of the file system and its root rights.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each path, so it does not return into googletest or run the
  // parent's destructors, one of which removes the mount point. Mounts are made private before
  // /proc is mounted, since otherwise the new mount could spread to the machine's namespace.
  if (child == 0) {
    // The child's exit status says how far it got.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(10);
    }
    if (::mount("proc", mountPoint.path().c_str(), "proc", 0, "hidepid=1") != 0) {
      ::_exit(11);
    }
    // The group ids go first: once the user ids are no longer root's, the process may not change
    // its groups.
    if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
      ::_exit(12);
    }
    // Root's processes, such as process 1, are there but may not be looked into.
    if (::access((mountPoint.path() / "1" / "stat").c_str(), R_OK) == 0) {
      ::_exit(13);
    }
    ProcRunningApplications applications(mountPoint.path().string(), kOtherUser, {});
    const auto listing = applications.list();
    if (!listing) {
      ::_exit(14);
    }
    // Other tests may run programs as the same user meanwhile: the listing holds this process
    // and none of root's.
    const auto& listed = listing.value();
    // Process 1 and the test process itself, which is this child's parent, both run as root and
    // must be missing. The child's own id must be there, so an empty listing does not pass.
    const auto holds = [&listed](pid_t processId) {
      return std::any_of(listed.begin(), listed.end(), [processId](const auto& application) {
        return application.processId == processId;
      });
    };
    ::_exit(holds(::getpid()) && !holds(1) && !holds(::getppid()) ? 0 : 15);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Statuses 10 and 11 mean the machine refused the preparation and say nothing about the listing.
  // From 12 on a status is a failure: 12 for giving up root, 13 for a /proc that hides nothing, 14
  // for a failed listing, 15 for wrong contents.
  if (WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 11) {
    GTEST_SKIP() << "this machine does not let the test mount /proc privately";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Every name a rule would see the application holding `pid` under; empty when none holds it.
std::vector<std::string> namesOfApplicationWith(const std::vector<ApplicationInfo>& applications,
                                                int pid) {
  // Takes the application that has pid as its leader or among its members, so a caller need not
  // know which of the two a process became.
  for (const ApplicationInfo& application : applications) {
    const bool holds = application.processId == pid ||
                       std::any_of(application.members.begin(), application.members.end(),
                                   [pid](const auto& member) { return member.processId == pid; });
    if (!holds) {
      continue;
    }
    // A missing name is entered as an empty string. A found application therefore gives at least
    // two elements, and an empty result means that pid was not listed.
    std::vector<std::string> names{application.localizedName.value_or(""),
                                   application.executableName.value_or("")};
    for (const auto& other : application.otherNames) {
      names.push_back(other.name);
    }
    return names;
  }
  return {};
}

// The ways a candidate may start a forbidden program under another name, each through a real
// process: the program is still known by its installed name, the script by its file's.
TEST(ProcRunningApplicationsRealTest, AProgramIsKnownByItsInstalledNameHoweverItIsStarted) {
  constexpr auto kPython = "/usr/bin/python3";
  constexpr auto kLoader = "/lib64/ld-linux-x86-64.so.2";
  if (!fs::exists(kPython) || !fs::exists(kLoader)) {
    GTEST_SKIP() << "needs " << kPython << " and " << kLoader;
  }
  testing::TemporaryDirectory programs;
  testing::TemporaryDirectory home;
  fs::create_directories(programs.path() / "games");
  // This is the installed program of the test. The copies made below lie in home under other
  // names.
  const fs::path installed = testing::copyForkingProgram(programs.path() / "games", "chess");
  fs::create_directories(programs.path() / "bin");
  fs::create_symlink(fs::canonical(kPython), programs.path() / "bin" / "python3");
  fs::copy_file(installed, home.path() / "notes");
  fs::copy_file(installed, home.path() / "notes2");
  fs::copy_file(fs::canonical(kPython), home.path() / "py-notes");
  fs::permissions(home.path() / "py-notes", fs::perms::owner_all);
  // The script prints an empty line and flushes it before it sleeps, which is the sign readLine
  // waits for in the loop below.
  home.write("chess.py", "import time\nprint(flush=True)\ntime.sleep(600)\n");
  fs::create_symlink("chess.py", home.path() / "innocent.py");
  // The two program directories are indexed and home is not. If a copy in home is reported as
  // "chess", the name must have come from the installed file.
  auto index = std::make_shared<InstalledNames>(std::vector<ProgramDirectory>{
      {(programs.path() / "games").string(), 0}, {(programs.path() / "bin").string(), 0}});
  index->refresh();
  ProcRunningApplications applications("/proc", ::getuid(), {}, index);

  const std::string notes = (home.path() / "notes").string();
  // This Python program writes the installed executable into an anonymous memory file called
  // "innocent" and runs it from there as "innocent 0". Neither the exe link nor the command line
  // then mentions "chess".
  const std::string memfd =
      "import os\nfd = os.memfd_create('innocent', 0)\nos.write(fd, open('" + installed.string() +
      "', 'rb').read())\nos.execv(f'/proc/self/fd/{fd}', ['innocent', '0'])\n";
  // The arguments are run with home as the working directory, which is why "./notes" and
  // "chess.py" resolve. The name is the one that has to be among those reported, whatever other
  // names are there.
  const struct {
    const char* description;
    std::vector<std::string> arguments;
    std::string name;
    bool deleteCopy = false;
  } kTechniques[] = {
      {"a renamed copy", {notes, "0"}, "chess"},
      {"a renamed copy, deleted once started", {"./notes2", "0"}, "chess", true},
      {"exec -a", {"/bin/bash", "-c", "exec -a innocent ./notes 0"}, "chess"},
      {"memfd_create and fexecve", {kPython, "-c", memfd}, "chess"},
      {"the dynamic loader", {kLoader, "./notes", "0"}, "chess"},
      {"the dynamic loader with options", {kLoader, "--argv0", "x", notes, "0"}, "chess"},
      {"a renamed copy of the interpreter", {"./py-notes", "chess.py"}, "chess.py"},
      {"a script given as a link", {kPython, "innocent.py"}, "chess.py"},
      {"a script read from a descriptor",
       {"/bin/sh", "-c", std::string("exec ") + kPython + " /dev/fd/3 3<chess.py"},
       "chess.py"},
      {"a script read from standard input",
       {"/bin/sh", "-c", std::string("exec ") + kPython + " - <chess.py"},
       "chess.py"},
      {"the loader running the interpreter", {kLoader, kPython, "chess.py"}, "chess.py"},
  };
  // The children run one after another under one lister, so what it learned about earlier programs
  // must not spoil the answer for a later one.
  for (const auto& technique : kTechniques) {
    SCOPED_TRACE(technique.description);
    testing::ChildProgram child(technique.arguments, home.path());
    // The program has to be running before it is listed. For the copy that gets deleted it also
    // has to be loaded, as its file could not be started once it was gone.
    ASSERT_EQ(child.readLine(), "");
    if (technique.deleteCopy) {
      fs::remove(home.path() / "notes2");
    }
    const auto names = namesOfApplicationWith(listOf(applications), child.pid());
    ASSERT_FALSE(names.empty());
    // Looks for the name among those reported and does not ask for an exact list, since the
    // disguised name may rightly be there too.
    EXPECT_NE(std::find(names.begin(), names.end(), technique.name), names.end())
        << ::testing::PrintToString(names);
  }
}

// A child that takes a login user id, then runs as another user, directly or as a subordinate
// id in a user namespace that `namespaceOwner` owns; it sleeps until the test ends it.
class OtherUserChild {
 public:
  // Parent and child take turns over two pipes. With a namespace owner the child sends "n" once it
  // is in its new user namespace, the parent writes the id map and answers "m", and the child then
  // takes its final id and sends "r". Without one there is just the "r". Any step that fails
  // leaves ready() false.
  OtherUserChild(uid_t loginUser, uid_t user, std::optional<uid_t> namespaceOwner) {
    int ready[2];
    int mapped[2];
    if (::pipe(ready) != 0 || ::pipe(mapped) != 0) {
      return;
    }
    m_pid = ::fork();
    if (m_pid == 0) {
      const std::string login = std::to_string(loginUser);
      // Must happen while the child is still root, before the ids below are given up. The login id
      // stays with the process through later changes of user id, and that is what the tests depend
      // on.
      const int loginFile = ::open("/proc/self/loginuid", O_WRONLY);
      if (loginFile < 0 || ::write(loginFile, login.data(), login.size()) < 0) {
        ::_exit(10);
      }
      // A user namespace belongs to the user who creates it. The child therefore first becomes the
      // namespace owner and takes its final id from inside.
      const uid_t first = namespaceOwner.value_or(user);
      if (::setresgid(first, first, first) != 0 || ::setresuid(first, first, first) != 0) {
        ::_exit(11);
      }
      char byte = 0;
      if (namespaceOwner) {
        // Until the parent has written the map, no id exists in the new namespace, so the child
        // waits for the answer before it asks for id 0. Seen from outside, that id 0 is the
        // subordinate id in the map.
        if (::unshare(CLONE_NEWUSER) != 0 || ::write(ready[1], "n", 1) != 1 ||
            ::read(mapped[0], &byte, 1) != 1 || ::setresuid(0, 0, 0) != 0) {
          ::_exit(12);
        }
      }
      if (::write(ready[1], "r", 1) != 1) {
        ::_exit(13);
      }
      for (;;) {
        ::pause();
      }
    }
    // Only the child writes to `ready` and reads `mapped`: once it ends, reads see the end.
    ::close(ready[1]);
    ::close(mapped[0]);
    char byte = 0;
    if (namespaceOwner && ::read(ready[0], &byte, 1) == 1 && byte == 'n') {
      const std::string directory = "/proc/" + std::to_string(m_pid);
      // For user 104242 the line is "0 104242 1": id 0 inside is 104242 outside, for a length of
      // one id. The parent writes it because it is still root outside the namespace. The stream is
      // a temporary that closes at the end of this statement, so the map is in place before "m" is
      // sent.
      std::ofstream(directory + "/uid_map") << "0 " << user << " 1\n";
      ::write(mapped[1], "m", 1);
    }
    // If the child ended early, its end of the pipe is closed and read returns 0 instead of
    // blocking, which leaves the object not ready.
    m_ready = ::read(ready[0], &byte, 1) == 1 && byte == 'r';
    ::close(ready[0]);
    ::close(mapped[1]);
  }
  ~OtherUserChild() {
    // The check matters when no child was made: m_pid is then -1, and kill with -1 would signal
    // every process this one may signal. After the kill the child is waited for, so that it does
    // not remain as a zombie.
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  // The object owns its child process. A copy would kill and wait for the same id a second time.
  OtherUserChild(const OtherUserChild&) = delete;
  OtherUserChild& operator=(const OtherUserChild&) = delete;

  pid_t pid() const { return m_pid; }
  bool ready() const { return m_ready; }

 private:
  pid_t m_pid = -1;
  bool m_ready = false;
};

// The user's programs run as another user (sudo -u, runuser) keep the user's login id; those in
// a user namespace the user made run as the user's subordinate ids. Both are the user's; a
// process another login started is not.
TEST(ProcRunningApplicationsRealTest, ListsTheLoggedInUsersProcessesWhateverTheirUserId) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to start processes under other user ids";
  }
  // Hides the file's kUser within this test. The number need not belong to an account, since the
  // kernel takes any id from root.
  constexpr uid_t kUser = 4242;
  constexpr uid_t kOtherLogin = 4243;
  constexpr uid_t kService = 65534;
  constexpr uid_t kSubordinate = 104242;
  // Login id 4242 running as 65534: the login id is all that ties this process to the user.
  OtherUserChild sudoed(kUser, kService, std::nullopt);
  if (!sudoed.ready()) {
    GTEST_SKIP() << "this machine does not let the test set a login user id";
  }
  OtherUserChild otherLogin(kOtherLogin, kService, std::nullopt);
  // The child before has shown that login ids can be set here, so a failure now is an error and no
  // reason to skip.
  ASSERT_TRUE(otherLogin.ready());
  ProcRunningApplications applications("/proc", kUser, {});
  auto listed = listOf(applications);
  EXPECT_TRUE(findProcess(listed, sudoed.pid()));
  EXPECT_FALSE(findProcess(listed, otherLogin.pid()));
  // Neither is this test's, whose login id is not the user's.
  EXPECT_FALSE(findProcess(listed, ::getpid()));

  // Both its login id and its user id belong to others. What makes it the user's is that kUser
  // owns its namespace.
  OtherUserChild inNamespace(kOtherLogin, kSubordinate, kUser);
  if (!inNamespace.ready()) {
    // unshare(CLONE_NEWUSER) refuses a process with threads, as a sanitizer's runtime makes.
    GTEST_SKIP() << "this process cannot make a user namespace";
  }
  listed = listOf(applications);
  EXPECT_TRUE(findProcess(listed, inNamespace.pid()));
}

TEST(ProcRunningApplicationsRealTest, OwnLineageIsThisProcessThenItsAncestors) {
  ProcRunningApplications applications;
  const auto lineage = applications.ownLineage();
  ASSERT_GE(lineage.size(), 2u);
  // The parent is checked as the second element, so the order runs from this process upwards.
  EXPECT_EQ(lineage[0].processId, getpid());
  EXPECT_EQ(lineage[1].processId, getppid());
  const auto self = findProcess(listOf(applications), getpid());
  ASSERT_TRUE(self);
  // The lineage and the listing must report the same start time, or an application could not be
  // recognised as one of the lister's own ancestors.
  EXPECT_EQ(lineage[0].startTime, self->startTime);
}

TEST(ProcRunningApplicationsRealTest, ProcessWithAnotherStartTimeIsNotSignalled) {
  testing::SleepingChild child("Chess Trainer");
  ProcRunningApplications applications;
  auto entry = findProcess(listOf(applications), child.pid());
  ASSERT_TRUE(entry);
  // The id stays right and the start time becomes wrong, which is how a reused id looks to a
  // caller with an old listing. The child must survive.
  ++entry->startTime;
  EXPECT_EQ(applications.forceTerminate(*entry), TerminationResult::gone);
  EXPECT_TRUE(child.running());
}

TEST(ProcRunningApplicationsRealTest, IdsThatNoProcessHasAreNeverSignalled) {
  testing::SleepingChild child("Chess Trainer");
  ProcRunningApplications applications;
  // To kill(), 0 means the caller's own process group, -1 every process it may signal, and a
  // negative id a whole process group. None of them may get that far, and an id without a process
  // counts as gone.
  for (const int pid : {0, -1, -child.pid(), testing::unusedProcessId()}) {
    ApplicationInfo application;
    application.processId = pid;
    EXPECT_EQ(applications.forceTerminate(application), TerminationResult::gone) << pid;
  }
  EXPECT_TRUE(child.running());
}

// Keeps the order of the listing. The test below compares it with sorted helper ids, so it also
// checks that members come in ascending order.
std::vector<int> memberIds(const ApplicationInfo& application) {
  std::vector<int> ids;
  for (const ProcessIdentity& member : application.members) {
    ids.push_back(member.processId);
  }
  return ids;
}

std::vector<int> sorted(std::vector<int> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(ProcRunningApplicationsRealTest, ParentAndForkedHelpersAreOneApplicationAndEndTogether) {
  testing::ForkingProgram browser("Browser Trainer", 2);
  ASSERT_EQ(browser.helpers().size(), 2u);
  ProcRunningApplications applications;
  const auto listed = listOf(applications);
  // Helpers must not appear as leaders. That they were not lost either is shown by the comparison
  // of the members further down.
  for (const int helper : browser.helpers()) {
    EXPECT_FALSE(findProcess(listed, helper)) << "a helper listed as an application";
  }
  const auto entry = findProcess(listed, browser.pid());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->localizedName, "Browser Trainer");
  EXPECT_EQ(entry->executableName, "Browser Trainer");
  EXPECT_EQ(memberIds(*entry), sorted({browser.helpers().begin(), browser.helpers().end()}));

  EXPECT_EQ(applications.forceTerminate(*entry), TerminationResult::requested);
  // The request names the leader alone, and still the two helpers have to end with it.
  EXPECT_TRUE(testing::ForkingProgram::allGone(
      {browser.pid(), browser.helpers()[0], browser.helpers()[1]}));
}

TEST(ProcRunningApplicationsRealTest, ProgramStartedFromADesktopFileHasItsLocalizedName) {
  testing::TemporaryDirectory data;
  const auto desktopFile =
      data.write("applications/org.example.Browser.desktop", kBrowserEntry).string();
  testing::ForkingProgram browser("browser", 2, desktopFile);
  // Uses the real /proc for this user but a private directory of desktop entries, so entries
  // installed on the machine cannot change the name.
  const ProcRunningApplications applications("/proc", static_cast<std::uint32_t>(::getuid()),
                                             applicationsIn(data, "pt_BR.UTF-8"));
  const auto entry = findProcess(listOf(applications), browser.pid());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->localizedName, "Navegador Web");
  EXPECT_EQ(entry->bundleIdentifier, "org.example.Browser");
  EXPECT_EQ(entry->executableName, "browser");
  EXPECT_EQ(entry->members.size(), 2u);
}

TEST(ProcRunningApplicationsRealTest, ScriptsAreNamedAfterTheirFiles) {
  testing::TemporaryDirectory directory;
  // The three scripts read standard input, so they keep running for as long as the test holds
  // their input open.
  directory.write("Chess Trainer", "#!/usr/bin/python3\nimport sys\nsys.stdin.read()\n", true);
  directory.write("chess.py", "import sys\nsys.stdin.read()\n");
  directory.write("chess.sh", "read -r line\n");
  testing::ChildProgram trainer({"./Chess Trainer"}, directory.path());
  testing::ChildProgram python({"/usr/bin/python3", "chess.py"}, directory.path());
  // A shell running no script of its own, which runs one; "; true" keeps it from exec'ing.
  testing::ChildProgram shell({"/bin/bash", "-c", "bash chess.sh; true"}, directory.path());

  ProcRunningApplications applications;
  std::vector<ApplicationInfo> listed;
  std::optional<ApplicationInfo> script;
  // The shell starts its script after posix_spawn has returned.
  for (int attempt = 0; attempt < 500 && !script; ++attempt) {
    // At most 500 rounds of 10 ms, about 5 s of waiting, before the script counts as not found.
    // Usually the first rounds are enough.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    listed = listOf(applications);
    for (const auto& application : listed) {
      // Found by name because the test does not know the id: the script is a child of the shell,
      // not of the test.
      if (application.localizedName == "chess.sh") {
        script = application;
      }
    }
  }
  // Tells a process without a name from one that is not listed as a leader, so a failed check
  // shows which it was.
  const auto entry = [&listed](int pid) {
    const auto found = findProcess(listed, pid);
    return found ? found->localizedName.value_or("<none>") : "<not listed>";
  };
  EXPECT_EQ(entry(trainer.pid()), "Chess Trainer");
  EXPECT_EQ(entry(python.pid()), "chess.py");
  // The shell's command text mentions chess.sh, but it is an argument of -c and not a script file,
  // so the shell keeps its own name.
  EXPECT_EQ(entry(shell.pid()), "bash");
  ASSERT_TRUE(script);

  EXPECT_EQ(applications.forceTerminate(*script), TerminationResult::requested);
  EXPECT_TRUE(testing::ForkingProgram::allGone({script->processId}));
  // This script and chess.py run under the same interpreter as many other programs might, and must
  // not be drawn in when another application is ended.
  EXPECT_TRUE(trainer.running());
  EXPECT_TRUE(python.running());
}

TEST(ProcRunningApplicationsRealTest, HelperThatEndedAndIdThatWasReusedAreSkipped) {
  testing::ForkingProgram browser("Browser Trainer", 3);
  ProcRunningApplications applications;
  auto entry = findProcess(listOf(applications), browser.pid());
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->members.size(), 3u);
  // One helper ends after the listing; another's id stands for a process started since.
  const ProcessIdentity ended = entry->members[0];
  // A reference, so that the change to the start time below reaches the entry that is handed to
  // forceTerminate.
  ProcessIdentity& reused = entry->members[1];
  const ProcessIdentity ending = entry->members[2];
  ASSERT_EQ(::kill(ended.processId, SIGKILL), 0);
  // The helper must really be gone before the request. Otherwise the request itself might end it
  // and the case of a vanished member would go untested.
  ASSERT_TRUE(testing::ForkingProgram::allGone({ended.processId}));
  ++reused.startTime;

  // One member that is gone and one that does not match do not turn the result into gone or stop
  // the rest: leader and third helper are ended.
  EXPECT_EQ(applications.forceTerminate(*entry), TerminationResult::requested);
  EXPECT_TRUE(testing::ForkingProgram::allGone({browser.pid(), ending.processId}));
  // Checked after the others have ended, so a signal sent along with theirs would have had time to
  // act.
  EXPECT_TRUE(testing::ForkingProgram::alive(reused.processId));
}

// Exit statuses of the scenario below, which runs as the first process of a private PID
// namespace, where the test can choose the next process id.
enum RelistOutcome {
  kRelistOk = 0,
  // The failure values differ from one another so that the exit status tells the test which stage
  // went wrong.
  kRelistExecMissed = 20,
  kRelistNotGrouped = 21,
  kRelistIdNotReused = 22,
  kRelistReusedIdMissed = 23,
  // Covers two outcomes: the orphaned helper joined the program with the reused id, or it is
  // missing from the listing as an application of its own.
  kRelistParentKept = 24,
};

// Waits until `file` exists in `directory`, then runs `command`: a shell command line.
std::string afterFile(const std::string& file, const std::string& command) {
  // The file name is relative and resolves in the shell's working directory. The test creates the
  // file when the next step may happen, which fixes the order without guessing at delays.
  return "while [ ! -e " + file + " ]; do sleep 0.02; done; " + command;
}

// Polls until `condition` holds, for at most 10 s.
bool eventually(const std::function<bool()>& condition) {
  // 500 rounds of 20 ms make the 10 s. The condition is asked once more after the loop, so it must
  // bear being called again after it has held.
  for (int attempt = 0; attempt < 500 && !condition(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

bool holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Runs in a process of its own and reports by its return value, not by googletest assertions. One
// lister serves the whole scenario, since what it keeps between listings is under test.
int relistAfterChanges() {
  testing::TemporaryDirectory directory;
  const fs::path& games = directory.path();
  // Copies with names of their own, so that the exe links read in /proc can be compared with paths
  // in this directory.
  for (const char* name : {"Chess Trainer", "helper", "Notes"}) {
    fs::copy_file("/bin/sleep", games / name);
  }
  fs::copy_file("/bin/sh", games / "launcher");
  ProcRunningApplications applications;

  // A process listed before runs another program.
  testing::ChildProgram shell({"/bin/sh", "-c", afterFile("exec", "exec './Chess Trainer' 1000")},
                              games);
  // The result is not needed. The call makes the lister know this process as /bin/sh before it
  // turns into something else.
  listOf(applications);
  std::ofstream(games / "exec").close();
  const auto execed = [&] {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(shell.pid()) + "/exe", error) ==
           games / "Chess Trainer";
  };
  // The exec is confirmed from /proc first. If the listing then lacks "Chess Trainer", the lister
  // has kept the old program and the test was not merely too early.
  if (!eventually(execed) ||
      !holds(namesOfApplicationWith(listOf(applications), shell.pid()), "Chess Trainer")) {
    return kRelistExecMissed;
  }

  // A helper in its launcher's directory belongs to the launcher's application; when the
  // launcher ends, it does not belong to the program that gets the launcher's id next. The
  // helper leaves the launcher's process group, whose id would keep the launcher's in use; the
  // namespace's end ends it. The launcher says which process the helper is: a member found by
  // the listing may as well be a copy of the shell forked for a moment to run its sleep.
  testing::ChildProgram launcher({(games / "launcher").string(), "-c",
                                  "setsid ./helper 1000 & echo $!; " + afterFile("end", "exit 0")},
                                 games);
  // The shell's echo gives the helper's id. If the line is no number, -1 leads to a path that does
  // not exist, and the scenario ends with kRelistNotGrouped.
  const pid_t helper = parseNumber<pid_t>(launcher.readLine()).value_or(-1);
  const auto grouped = [&] {
    std::error_code error;
    // Until the helper has been executed, the same id still belongs to the shell's copy or to
    // setsid, and its place in the listing would say nothing about the helper.
    if (fs::read_symlink("/proc/" + std::to_string(helper) + "/exe", error) != games / "helper") {
      return false;
    }
    const auto entry = findProcess(listOf(applications), launcher.pid());
    return entry && std::any_of(entry->members.begin(), entry->members.end(),
                                [&](const auto& member) { return member.processId == helper; });
  };
  if (!eventually(grouped)) {
    return kRelistNotGrouped;
  }
  // Lets the launcher leave its loop and exit. It has to be waited for as well, because the id of
  // a zombie is still in use.
  std::ofstream(games / "end").close();
  launcher.waitForExit();
  // The listing's worker threads take ids from the same namespace: try again when one did.
  std::optional<testing::ChildProgram> notes;
  for (int attempt = 0; attempt < 20 && (!notes || notes->pid() != launcher.pid()); ++attempt) {
    // Ends the program of the last attempt before the next one, so that failed attempts do not
    // pile up.
    notes.reset();
    // The kernel hands out the id after the one written here. For a launcher that had id 42 this
    // writes 41, so the next process gets 42. The stream closes at the end of the statement,
    // before the new program is started.
    std::ofstream("/proc/sys/kernel/ns_last_pid") << launcher.pid() - 1;
    notes.emplace(std::vector<std::string>{(games / "Notes").string(), "1000"}, games);
  }
  if (notes->pid() != launcher.pid()) {
    return kRelistIdNotReused;
  }
  const auto listed = listOf(applications);
  const auto reused = findProcess(listed, notes->pid());
  // The id was known as the launcher, and now it must be described as Notes.
  if (!reused || reused->executableName != "Notes") {
    return kRelistReusedIdMissed;
  }
  const bool helperJoined =
      std::any_of(reused->members.begin(), reused->members.end(),
                  [&](const auto& member) { return member.processId == helper; });
  // The helper has to be there as an application of its own. Being absent from the new program's
  // members is not enough.
  return helperJoined || !findProcess(listed, helper) ? kRelistParentKept : kRelistOk;
}

// The listing knows a process it listed before without reading all of it again; still, a
// process that runs another program, a process id handed to a new program and a helper whose
// parent ended are each seen as they are now. Real processes in a private PID namespace, so that
// the id is reused for certain.
TEST(ProcRunningApplicationsRealTest, AListingAgainSeesExecsReusedIdsAndNewParents) {
  const auto outcome = testing::runInPrivatePidNamespace(relistAfterChanges);
  if (!outcome) {
    GTEST_SKIP() << "needs root and a machine that lets the test make a PID namespace";
  }
  EXPECT_EQ(*outcome, kRelistOk);
}

TEST(ProcRunningApplicationsRealTest, RefusalBySystemIsReported) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to start a process that another user may not signal";
  }
  testing::SleepingChild child("Chess Trainer");
  // A helper that has given up root asks to end the root-owned child. It is forked before the
  // listing below starts any thread (ThreadSanitizer refuses threads in a child forked from a
  // process that has some) and is told the listed process through a pipe.
  int pipe[2];
  // Close-on-exec keeps the pipe out of programs started meanwhile. One of them holding the write
  // end open would keep the helper from seeing the end of its input.
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    ::close(pipe[1]);
    ApplicationInfo listed;
    // Id and start time cross the pipe as raw bytes, which works because both sides are the same
    // program. They must be read in the order and size in which they are written below. A short
    // read means that nothing was sent and ends the helper with status 3.
    if (::read(pipe[0], &listed.processId, sizeof listed.processId) !=
            static_cast<ssize_t>(sizeof listed.processId) ||
        ::read(pipe[0], &listed.startTime, sizeof listed.startTime) !=
            static_cast<ssize_t>(sizeof listed.startTime)) {
      ::_exit(3);
    }
    constexpr uid_t kNobody = 65534;
    // The group goes first, as it can no longer be changed once root is given up.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(2);
    }
    // The lister is made after root is given up, so the request comes from the unprivileged user.
    // The system's refusal must be told apart from a process that is gone.
    const auto result = ProcRunningApplications("/proc", kNobody, {}).forceTerminate(listed);
    ::_exit(result == TerminationResult::refused ? 0 : 1);
  }
  ::close(pipe[0]);
  const auto entry = findProcess(listOf(ProcRunningApplications()), child.pid());
  // A plain if, not an assertion: returning here would leave the helper blocked on the pipe and
  // not waited for. The check of the entry follows once the helper has ended.
  if (entry) {
    EXPECT_EQ(::write(pipe[1], &entry->processId, sizeof entry->processId),
              static_cast<ssize_t>(sizeof entry->processId));
    EXPECT_EQ(::write(pipe[1], &entry->startTime, sizeof entry->startTime),
              static_cast<ssize_t>(sizeof entry->startTime));
  }
  ::close(pipe[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(entry);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Refused must also mean unharmed.
  EXPECT_TRUE(child.running());
}

// A process listed once that runs a program anew is read again, even when it runs the same
// executable again (the interpreter with another script, the loader with another program): the
// listing knows that nothing changed by more than the executable.
TEST(ProcRunningApplicationsRealTest, AProcessThatRunsAProgramAnewIsReadAgain) {
  constexpr auto kPython = "/usr/bin/python3";
  constexpr auto kLoader = "/lib64/ld-linux-x86-64.so.2";
  if (!fs::exists(kPython) || !fs::exists(kLoader)) {
    GTEST_SKIP() << "needs " << kPython << " and " << kLoader;
  }
  testing::TemporaryDirectory home;
  testing::copyForkingProgram(home.path(), "innocent");
  testing::copyForkingProgram(home.path(), "chess");
  // Waits for the file "go" and then replaces itself with the same interpreter running chess.py.
  // Process id, start time and executable stay the same, and only the command line changes.
  home.write("notes.py",
             "import os, sys, time\n"
             "while not os.path.exists('go'):\n    time.sleep(0.02)\n"
             "os.execv(sys.executable, [sys.executable, 'chess.py'])\n");
  home.write("chess.py", "import time\ntime.sleep(600)\n");
  const struct {
    const char* description;
    std::vector<std::string> arguments;
    // The name to be found before the exec and the one after it. The loader's case passes
    // "--exec-when go" to the first program, which starts the second when the file appears.
    std::string before;
    std::string after;
  } kCases[] = {
      {"the interpreter runs another script", {kPython, "notes.py"}, "notes.py", "chess.py"},
      {"the loader runs another program",
       {kLoader, "./innocent", "--exec-when", "go", kLoader, "./chess", "0"},
       "innocent",
       "chess"},
  };
  ProcRunningApplications applications;
  for (const auto& testCase : kCases) {
    SCOPED_TRACE(testCase.description);
    // Left over from the case before, the file would let the next program go on at once, before it
    // was listed under its first name.
    fs::remove(home.path() / "go");
    testing::ChildProgram child(testCase.arguments, home.path());
    const std::string commandLine = "/proc/" + std::to_string(child.pid()) + "/cmdline";
    // Mid-exec the command line reads empty for a moment.
    const auto runs = [&](const std::string& name) {
      std::ifstream file(commandLine);
      const std::string text((std::istreambuf_iterator<char>(file)), {});
      return !text.empty() && text.find(name) != std::string::npos;
    };
    // Lists until the first name shows, which also makes sure the lister has this process in
    // memory when the exec happens.
    ASSERT_TRUE(eventually([&] {
      return holds(namesOfApplicationWith(listOf(applications), child.pid()), testCase.before);
    }));
    std::ofstream(home.path() / "go").close();
    // Finding the new name is not enough: the loader's first command line already contains
    // "./chess" as an argument. The old name has to be gone too, which is true only after the
    // exec.
    ASSERT_TRUE(eventually([&] { return runs(testCase.after) && !runs(testCase.before); }));
    // Listed once, with no retry. The command line has already changed, so an old name here would
    // come from the lister's memory.
    const auto names = namesOfApplicationWith(listOf(applications), child.pid());
    EXPECT_TRUE(holds(names, testCase.after)) << ::testing::PrintToString(names);
  }
}

// Counts lines of level "warn" only. The same text at another level does not satisfy the test.
bool anyLogHolds(const testing::CapturedOutput& output, const std::string& text) {
  const auto logs = output.logs();
  return std::any_of(logs.begin(), logs.end(), [&](const testing::LogLine& line) {
    return line.level == "warn" && line.message.find(text) != std::string::npos;
  });
}

// A program run from a file system that then stops answering costs only what its own files
// would have told: the listing ends, names that program from /proc alone (its executable's file
// name, its command line) with one warn line naming its device, and reads a program started
// afterwards from elsewhere in full (a renamed copy known by its installed name).
TEST(ProcRunningApplicationsRealTest, AFileSystemThatStopsAnsweringCostsOnlyItsOwnProgramsFiles) {
  testing::TemporaryDirectory programs;
  const fs::path installed = testing::copyForkingProgram(programs.path(), "chess");
  // Serves the installed program's bytes as a file named "program", so the name in the mount
  // differs from the installed one.
  testing::SilentMount mount(installed);
  if (!mount.mounted()) {
    GTEST_SKIP() << "no FUSE here (no /dev/fuse, or no right to mount)";
  }
  testing::TemporaryDirectory home;
  testing::ChildProgram fromMount({(mount.point() / "program").string(), "0"}, home.path());
  ASSERT_EQ(fromMount.readLine(), "");
  // Comes after the program has started, because starting it means reading it from the mount.
  mount.stopAnswering();

  auto index = std::make_shared<InstalledNames>(
      std::vector<ProgramDirectory>{{programs.path().string(), 0}});
  index->refresh();
  ProgramFilePatience patience;
  // The time limit is passed through testing::scaled like other waits of the tests, so that it can
  // be adapted to slow runs.
  patience.perProcess = testing::scaled(std::chrono::milliseconds(2000));
  ProcRunningApplications applications("/proc", ::getuid(), {}, index, commandDirectoriesOf(""),
                                       patience);
  testing::CapturedOutput output;
  const auto first = listOf(applications);
  // The name comes from the text of the exe link in /proc, which can be read without asking the
  // mount. Returning at all shows that the listing did not hang on it.
  EXPECT_TRUE(holds(namesOfApplicationWith(first, fromMount.pid()), "program"));
  // The space after the number keeps process 12 from matching a line about process 123.
  EXPECT_TRUE(anyLogHolds(output, "process " + std::to_string(fromMount.pid()) + " "))
      << ::testing::PrintToString(output.logTexts());
  EXPECT_TRUE(anyLogHolds(output, "on device ")) << ::testing::PrintToString(output.logTexts());

  // A copy outside the mount. It can be read in full, and so has to be recognised as "chess"
  // although its file is called "notes".
  fs::copy_file(installed, home.path() / "notes");
  testing::ChildProgram renamed({(home.path() / "notes").string(), "0"}, home.path());
  ASSERT_EQ(renamed.readLine(), "");
  // Drops the lines of the first listing, so that the last check sees just what the second one
  // logs.
  output.clear();
  const auto second = listOf(applications);
  EXPECT_TRUE(holds(namesOfApplicationWith(second, renamed.pid()), "chess"));
  EXPECT_TRUE(holds(namesOfApplicationWith(second, fromMount.pid()), "program"));
  // The device is passed over now: no second wait, no second line.
  EXPECT_FALSE(anyLogHolds(output, "did not answer"));
}

}  // namespace
}  // namespace proctor
