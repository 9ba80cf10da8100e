/*
 * Checks how a flat list of process records becomes a list of applications, each with a leader, a
 * name, members and leftover names. The records are made by hand with process(), so no real
 * process is involved. grouped() runs groupApplications on them with a stubbed desktop entry
 * lookup and flattens the result into Grouped values, which the tests compare whole. Order
 * therefore counts too, both of the applications and of the members and names inside each.
 */
#include "platform/linux/applications/application_grouping.h"

#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace proctor {
namespace {

constexpr auto kScope = "/user.slice/user-1000.slice/user@1000.service/app.slice/";

// A process record with the fields the rules read; the executable's identity follows its path.
ProcessRecord process(std::int32_t pid,
                      std::int32_t parent,
                      const std::string& executable,
                      const std::string& unit = {}) {
  ProcessRecord record;
  record.processId = pid;
  record.parentId = parent;
  record.startTime = 100 + static_cast<std::uint64_t>(pid);
  record.executablePath = executable;
  // Hashing the path gives two records with the same path the same file identity, as two processes
  // running one program would have.
  record.executableFile = ExecutableFile{1, std::hash<std::string>{}(executable)};
  record.ownName = executable.substr(executable.rfind('/') + 1);
  // Linux keeps only 15 characters of a command name, so "gnome-terminal-server" becomes
  // "gnome-terminal-" here. The full name stays in ownName.
  record.commandName = record.ownName.substr(0, 15);
  // Records without a unit share one session scope, so in those cases the unit cannot be what
  // keeps two processes apart.
  record.cgroupPath = unit.empty() ? "/user.slice/user-1000.slice/session-2.scope" : kScope + unit;
  return record;
}

// The expected outcome for one application, in a form a test case can spell out. The leader is not
// repeated among the members: processes 10 and 11 grouped under 10 read as leader 10, members
// {11}.
struct Grouped {
  std::int32_t leader;
  std::string name;
  std::vector<std::int32_t> members;
  // Every name besides the name and the executable name.
  std::vector<std::string> otherNames = {};

  friend bool operator==(const Grouped&, const Grouped&) = default;
};

// GoogleTest finds this function through the argument's namespace and uses it to print both sides
// of a failed comparison in readable form.
void PrintTo(const Grouped& grouped, std::ostream* out) {
  *out << "{" << grouped.leader << ", " << grouped.name << ", [";
  for (const auto member : grouped.members) {
    *out << member << " ";
  }
  *out << "], [";
  for (const auto& name : grouped.otherNames) {
    *out << name << " ";
  }
  *out << "]}";
}

// Entry names are keyed by desktop entry id. With the default empty map no lookup succeeds, so
// names can come only from the processes themselves.
std::vector<Grouped> grouped(const std::vector<ProcessRecord>& records,
                             const std::map<std::string, std::string>& entryNames = {}) {
  const auto byId = [&entryNames](std::string_view id) -> std::optional<DesktopEntry> {
    const auto found = entryNames.find(std::string(id));
    return found == entryNames.end() ? std::nullopt
                                     : std::optional(DesktopEntry{found->first, found->second});
  };
  // The first and third lookups share the map, while the second finds nothing. A name from a
  // desktop entry can therefore only come from an id listed in entryNames.
  const DesktopEntryFinder finder{
      byId, [](std::string_view) -> std::optional<DesktopEntry> { return std::nullopt; }, byId};
  std::vector<Grouped> result;
  // The directories passed last are the command directories. Programs lying side by side in one of
  // them are not taken for parts of one application, which is why xterm and bash in /usr/bin stay
  // two.
  for (const ApplicationInfo& application :
       groupApplications(records, finder, {{"/usr/bin", "/bin"}})) {
    // An application without a localized name shows up with an empty one, which no expected value
    // here has, so the comparison fails instead of the access.
    Grouped entry{application.processId, application.localizedName.value_or(""), {}};
    for (const auto& member : application.members) {
      entry.members.push_back(member.processId);
    }
    for (const auto& other : application.otherNames) {
      // The process id in front shows which process a name came from: "11:soffice.bin" is the name
      // process 11 brought to the group led by 10.
      entry.otherNames.push_back(std::to_string(other.processId) + ":" + other.name);
    }
    result.push_back(entry);
  }
  return result;
}

TEST(ApplicationGroupingTest, OneInstalledProgramIsOneApplicationACommandDirectoryIsNot) {
  const struct {
    const char* description;
    std::vector<ProcessRecord> processes;
    std::vector<Grouped> expected;
  } kCases[] = {
      {"LibreOffice: soffice execs oosplash, which starts soffice.bin beside it",
       {process(10, 1, "/usr/lib/libreoffice/program/oosplash"),
        process(11, 10, "/usr/lib/libreoffice/program/soffice.bin")},
       {{10, "oosplash", {11}, {"11:soffice.bin"}}}},
      {"a terminal, the shell in its tab, a program started from the shell: three",
       {process(20, 1, "/usr/libexec/gnome-terminal-server"), process(21, 20, "/usr/bin/bash"),
        process(22, 21, "/usr/bin/vim")},
       {{20, "gnome-terminal-server", {}}, {21, "bash", {}}, {22, "vim", {}}}},
      {"xterm and its shell lie in one command directory: two",
       {process(30, 1, "/usr/bin/xterm"), process(31, 30, "/usr/bin/bash")},
       {{30, "xterm", {}}, {31, "bash", {}}}},
      {"a program started by a launcher in another unit stays apart",
       {process(40, 1, "/opt/suite/launcher", "app-gnome-suite-1.scope"),
        process(41, 40, "/opt/suite/chess", "app-gnome-chess-2.scope")},
       {{40, "launcher", {}}, {41, "chess", {}}}},
  };
  for (const auto& testCase : kCases) {
    SCOPED_TRACE(testCase.description);
    EXPECT_EQ(grouped(testCase.processes), testCase.expected);
  }
}

// A scope's name alone proves nothing, since the made-up scopes here carry the same names as the
// real ones. The Flatpak scope counts once a process in it has the sandbox id that the scope
// names, and the Snap scope when its program runs from /snap/calc. Only then do all its processes
// form one application named by the desktop entry, "calc_calc" for snap.calc.calc.
TEST(ApplicationGroupingTest, OnlyARealSandboxGroupsAndNames) {
  const std::string flatpakScope = "app-flatpak-org.gnome.Calculator-1.scope";
  const std::string snapScope = "snap.calc.calc-0b5e6c8e-3f3a-4c59-9c1e-6f1d2b3a4c5d.scope";
  const std::map<std::string, std::string> entries = {{"org.gnome.Calculator", "Calculator"},
                                                      {"calc_calc", "Calc"}};
  ProcessRecord sandboxed = process(12, 11, "/app/bin/gnome-calculator", flatpakScope);
  sandboxed.sandboxApplicationId = "org.gnome.Calculator";
  // Same process and scope as above, but the id differs from the one in the scope's name. The two
  // bwrap processes still group, being parent and child of one executable, but without the entry's
  // name.
  ProcessRecord otherSandbox = process(12, 11, "/app/bin/gnome-calculator", flatpakScope);
  otherSandbox.sandboxApplicationId = "org.example.Other";
  const struct {
    const char* description;
    std::vector<ProcessRecord> processes;
    std::vector<Grouped> expected;
  } kCases[] = {
      {"a made-up Flatpak scope holding a shell, chromium and chess",
       {process(10, 1, "/usr/bin/dash", flatpakScope),
        process(11, 10, "/usr/lib/chromium/chromium", flatpakScope),
        process(12, 10, "/usr/games/chess", flatpakScope)},
       {{10, "dash", {}}, {11, "chromium", {}}, {12, "chess", {}}}},
      {"a real one: bwrap and the sandboxed program",
       {process(10, 1, "/usr/bin/bwrap", flatpakScope),
        process(11, 10, "/usr/bin/bwrap", flatpakScope), sandboxed},
       {{10, "Calculator", {11, 12}, {"12:gnome-calculator"}}}},
      {"a sandbox of another application does not make the scope real",
       {process(10, 1, "/usr/bin/bwrap", flatpakScope),
        process(11, 10, "/usr/bin/bwrap", flatpakScope), otherSandbox},
       {{10, "bwrap", {11}}, {12, "gnome-calculator", {}}}},
      {"a made-up Snap scope",
       {process(20, 1, "/usr/bin/dash", snapScope), process(21, 20, "/usr/games/chess", snapScope)},
       {{20, "dash", {}}, {21, "chess", {}}}},
      {"a real one",
       {process(20, 1, "/snap/calc/12/bin/calc", snapScope),
        process(21, 20, "/usr/bin/dash", snapScope)},
       {{20, "Calc", {21}, {"21:dash"}}}},
  };
  for (const auto& testCase : kCases) {
    SCOPED_TRACE(testCase.description);
    EXPECT_EQ(grouped(testCase.processes, entries), testCase.expected);
  }
}

// A desktop entry or a wrapper names the application; no process's own names go missing.
TEST(ApplicationGroupingTest, EveryNameOfEveryProcessIsKeptOnce) {
  // The executable is the interpreter, while the name is the script's. Process 31 must appear as
  // "chess.py" and still report the interpreter's names, so that neither hides the other.
  ProcessRecord script = process(31, 30, "/usr/bin/python3.11");
  script.ownName = "chess.py";
  script.otherNames = {"python3.11", "python3", "innocent.py"};
  ProcessRecord copy = process(32, 30, "/home/user/notes");
  copy.otherNames = {"chess", "gnuchess"};
  // A child of process 32 running the same executable, so it joins that group. It brings the same
  // two names, which must be listed once, under 32.
  ProcessRecord helper = process(33, 32, "/home/user/notes");
  helper.otherNames = {"chess", "gnuchess"};
  const std::vector<ProcessRecord> records = {
      process(30, 1, "/usr/bin/dash", "app-gnome-org.gnome.Calculator-5.scope"), script, copy,
      helper};
  // Process 30 takes its name from the entry its unit points to. Its children 31 and 32 are in
  // another unit and stay applications of their own.
  EXPECT_EQ(
      grouped(records, {{"org.gnome.Calculator", "Calculator"}}),
      (std::vector<Grouped>{{30, "Calculator", {}},
                            {31, "chess.py", {}, {"31:python3.11", "31:python3", "31:innocent.py"}},
                            {32, "notes", {33}, {"32:chess", "32:gnuchess"}}}));
}

}  // namespace
}  // namespace proctor
