/*
 * Turns what the kernel says about the running agent into a list of findings. checkAgentSight
 * takes a probe holding the directories, uid and pid to judge by, and passes it with one shared
 * vector through the namespace, /proc, tracer and library checks. Each check only appends, so none
 * depends on what another found and one cause can appear twice. A finding is of the machine kind
 * only for a namespace not shown to be the candidate's own; the rest are evasion.
 */
#include "platform/linux/environment/agent_sight.h"

#include <fcntl.h>

#include <algorithm>
#include <linux/magic.h>
#include <linux/nsfs.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include "base/file_paths.h"
#include "base/regular_file.h"
#include "base/text.h"

namespace proctor {
namespace {

// The kernel gives the initial namespaces fixed inode numbers (include/linux/proc_ns.h).
constexpr ino_t kInitialUserNamespace = 0xEFFFFFFDU;
// In decimal this is 4026531836, the number shown inside the brackets of a "pid:[...]" link.
constexpr ino_t kInitialPidNamespace = 0xEFFFFFFCU;

// The limit passed for each /proc file read here: 4 * 1024 * 1024 = 4194304 bytes.
constexpr std::size_t kProcFileLimit = std::size_t{4} * 1024 * 1024;

// Both endings are appended to a sentence that names the sandbox or namespace, hence the leading
// colon and the missing final full stop.
constexpr const char* kCannotSee =
    ": it sees none of the candidate's applications and reports none as forbidden. Run it "
    "outside any sandbox";

constexpr const char* kCannotEnd =
    ": it lists the candidate's applications through another namespace's /proc but cannot end "
    "them. Run it outside any sandbox";

// The inode of a namespace link's text, "pid:[4026531836]"; nothing when it cannot be read.
std::optional<ino_t> namespaceInode(const std::string& link) {
  const auto target = linkTarget(AT_FDCWD, link.c_str());
  if (!target) {
    return std::nullopt;
  }
  // For "pid:[4026531836]", 16 characters long, open is 3, so the digits start at 5 and number 16
  // - 3 - 3 = 10. Text without ":[" or the closing bracket is rejected first, which keeps the
  // subtraction from wrapping.
  const auto open = target->find(":[");
  if (open == std::string::npos || !target->ends_with(']')) {
    return std::nullopt;
  }
  ino_t inode = 0;
  for (const char digit : std::string_view(*target).substr(open + 2, target->size() - open - 3)) {
    if (digit < '0' || digit > '9') {
      return std::nullopt;
    }
    inode = inode * 10 + static_cast<ino_t>(digit - '0');
  }
  return inode;
}

// Who made the user namespace that owns the namespace at `link` (itself, for a user
// namespace): the machine, or the candidate's own account.
enum class Owner { machine, candidate };

// Gets a descriptor of the owning user namespace and compares the uid of its creator with `uid`.
// Each step that fails leaves the answer at machine, so the candidate is named only on positive
// evidence.
Owner ownerOf(const std::string& link, bool isUserNamespace, uid_t uid) {
  const int fd = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Owner::machine;
  }
  // A user namespace is examined through its own descriptor. For another kind, the ioctl returns a
  // new descriptor and the first is closed at once, so exactly one is left to close at the end.
  int userNamespace = fd;
  if (!isUserNamespace) {
    // Refused when the owner lies above the agent's own user namespace: the machine's.
    userNamespace = ::ioctl(fd, NS_GET_USERNS);
    ::close(fd);
    if (userNamespace < 0) {
      return Owner::machine;
    }
  }
  Owner owner = Owner::machine;
  struct stat status {};
  uid_t ownerUid = 0;
  // The initial user namespace is ruled out before its owner is asked for, so it counts as the
  // machine's whatever uid is given.
  if (::fstat(userNamespace, &status) == 0 && status.st_ino != kInitialUserNamespace &&
      ::ioctl(userNamespace, NS_GET_OWNER_UID, &ownerUid) == 0 && ownerUid == uid) {
    owner = Owner::candidate;
  }
  ::close(userNamespace);
  return owner;
}

// Scans "Field:<blank>value" lines and returns the first match trimmed, or an empty string when
// there is none. The colon must follow the name directly, so asking for "Tracer" would not match
// the "TracerPid" line.
std::string statusField(const std::string& status, std::string_view field) {
  std::string_view rest = status;
  while (!rest.empty()) {
    std::string_view line = takeField(rest, '\n');
    if (line.starts_with(field) && line.substr(field.size()).starts_with(':')) {
      return std::string(trimBlanks(line.substr(field.size() + 1)));
    }
  }
  return {};
}

std::string firstLine(const std::string& path) {
  RegularFileRead read = readRegularFile(AT_FDCWD, path.c_str(), kProcFileLimit);
  std::string_view text = read.contents;
  // The view points into the local read result, so the line is copied into a string before that
  // result goes away.
  return std::string(trimBlanks(takeField(text, '\n')));
}

// Compares whole path components: "/usr/lib" covers "/usr/lib/x/a.so" but not "/usr/lib64/a.so",
// whose character after the prefix is '6' instead of a slash. The size test comes first so that
// indexing at the directory's length stays inside the path.
bool under(const std::string& path, const std::vector<std::string>& directories) {
  return std::any_of(directories.begin(), directories.end(), [&](const std::string& directory) {
    return path.size() > directory.size() && path.starts_with(directory) &&
           (directory.ends_with('/') || path[directory.size()] == '/');
  });
}

// The PID and user namespaces are judged separately, so an agent inside both gets two findings. A
// link that cannot be read or parsed gives none.
void checkNamespaces(const AgentSightProbe& probe, std::vector<AgentFinding>& findings) {
  const std::string self = probe.procDirectory + "/self/ns/";
  const auto pidNamespace = namespaceInode(self + "pid");
  if (pidNamespace && *pidNamespace != kInitialPidNamespace) {
    if (ownerOf(self + "pid", false, probe.uid) == Owner::candidate) {
      // Through the outer /proc it still lists the programs; their ids are not its namespace's.
      const auto listed = linkTarget(AT_FDCWD, (probe.procDirectory + "/self").c_str());
      // The "self" link holds the process id as the mounted /proc numbers it, while probe.pid is
      // the agent's own view. A link of "4321" against a pid of 7 means the mount belongs to
      // another namespace. An unreadable link counts as not outer and selects kCannotSee.
      const bool outerProc = listed && *listed != std::to_string(probe.pid);
      findings.push_back({AgentFinding::Kind::evasion,
                          std::string("The agent runs in a PID namespace that its own user made") +
                              (outerProc ? kCannotEnd : kCannotSee)});
    } else {
      findings.push_back({AgentFinding::Kind::machine,
                          "The agent runs in a PID namespace of the machine's own, as in a "
                          "container: it sees only the programs of that namespace"});
    }
  }
  const auto userNamespace = namespaceInode(self + "user");
  if (userNamespace && *userNamespace != kInitialUserNamespace) {
    if (ownerOf(self + "user", true, probe.uid) == Owner::candidate) {
      findings.push_back({AgentFinding::Kind::evasion,
                          "The agent runs in a user namespace that its own user made: the "
                          "system may refuse it to end the candidate's programs"});
    } else {
      findings.push_back({AgentFinding::Kind::machine,
                          "The agent runs in a user namespace of the machine's own, as in a "
                          "container: it sees the identities that namespace maps"});
    }
  }
}

void checkProc(const AgentSightProbe& probe, std::vector<AgentFinding>& findings) {
  struct statfs fileSystem {};
  // When statfs itself fails, the type is unknown and nothing is reported for it; the comparison
  // of process ids below still runs.
  if (::statfs(probe.procDirectory.c_str(), &fileSystem) == 0 &&
      fileSystem.f_type != PROC_SUPER_MAGIC) {
    findings.push_back({AgentFinding::Kind::evasion,
                        "The agent's " + probe.procDirectory +
                            " is not the kernel's process file system: the programs it lists "
                            "may be made up"});
    // On a file system that is not procfs the "self" link says nothing about namespaces, so the
    // second test is skipped.
    return;
  }
  const auto self = linkTarget(AT_FDCWD, (probe.procDirectory + "/self").c_str());
  if (self && *self != std::to_string(probe.pid)) {
    findings.push_back({AgentFinding::Kind::evasion, "The agent's " + probe.procDirectory +
                                                         " is another PID namespace's (it "
                                                         "shows the agent as process " +
                                                         *self + ", not " +
                                                         std::to_string(probe.pid) +
                                                         "): it cannot end the programs it lists"});
  }
}

// Reads the tracer's pid from the agent's own status, then its name from that pid's comm file
// under the same procDirectory, because the number is valid only in that mount's namespace.
void checkTracer(const AgentSightProbe& probe, std::vector<AgentFinding>& findings) {
  RegularFileRead status =
      readRegularFile(AT_FDCWD, (probe.procDirectory + "/self/status").c_str(), kProcFileLimit);
  const std::string tracer = statusField(status.contents, "TracerPid");
  // The kernel writes 0 when nobody traces the process; an empty string means the field was not
  // found.
  if (tracer.empty() || tracer == "0") {
    return;
  }
  const std::string name = firstLine(probe.procDirectory + "/" + tracer + "/comm");
  findings.push_back({AgentFinding::Kind::evasion,
                      "A tracer is attached to the agent (" +
                          (name.empty() ? std::string() : name + ", ") + "pid " + tracer +
                          "): it can stop the agent or change what it reads and reports"});
}

// Looks for foreign libraries in two ways: by the loader variables in the starting environment,
// then by the files mapped at present. The second also finds libraries that came in without those
// variables, and one library may be reported by both.
void checkLibraries(const AgentSightProbe& probe, std::vector<AgentFinding>& findings) {
  // The environment the agent was started with, as the kernel keeps it: a library loaded
  // before main cannot take the variables back out of it.
  RegularFileRead environment =
      readRegularFile(AT_FDCWD, (probe.procDirectory + "/self/environ").c_str(), kProcFileLimit);
  std::string_view variables = environment.contents;
  while (!variables.empty()) {
    // The kernel separates the environment's entries with NUL bytes, not newlines.
    const std::string_view variable = takeField(variables, '\0');
    for (const std::string_view name : {"LD_PRELOAD=", "LD_AUDIT="}) {
      // A variable that is set but empty, as in "LD_PRELOAD=", names no library and is passed
      // over. In the message the name loses its last character, the equals sign.
      if (variable.starts_with(name) && variable.size() > name.size()) {
        findings.push_back({AgentFinding::Kind::evasion,
                            std::string(name.substr(0, name.size() - 1)) +
                                " loads libraries into the agent before it starts (" +
                                std::string(variable.substr(name.size())) +
                                "): they can hide programs from it or change its reports"});
      }
    }
  }
  RegularFileRead maps =
      readRegularFile(AT_FDCWD, (probe.procDirectory + "/self/maps").c_str(), kProcFileLimit);
  // A library usually has several mappings, one line each, for its code and data. The set reduces
  // them to one finding per path.
  std::set<std::string> reported;
  std::string_view lines = maps.contents;
  while (!lines.empty()) {
    const std::string_view line = takeField(lines, '\n');
    // The columns before the path (addresses, permissions, offset, device, inode) contain no
    // slash, so the first one starts the path. Anonymous memory and names such as "[heap]" have
    // none and are skipped.
    const auto slash = line.find('/');
    if (slash == std::string_view::npos) {
      continue;
    }
    const std::string path(line.substr(slash));
    // ".so" is sought anywhere in the path so that versioned names such as "libc.so.6" count. The
    // insertion comes last because it has a side effect: only paths about to be reported enter the
    // set.
    if (path.find(".so") == std::string::npos || under(path, probe.libraryDirectories) ||
        !reported.insert(path).second) {
      continue;
    }
    findings.push_back({AgentFinding::Kind::evasion,
                        "A library from outside the system's and the agent's directories is "
                        "loaded into the agent (" +
                            path + "): it can hide programs from it or change its reports"});
  }
}

}  // namespace

std::vector<std::string> trustedLibraryDirectories() {
  std::vector<std::string> directories = {"/lib", "/lib64", "/usr/lib", "/usr/lib64",
                                          "/usr/local/lib"};
  // For an executable in /opt/app/bin this adds that directory and /opt/app/lib. When its
  // directory cannot be found, only the fixed system directories are returned.
  if (const auto executable = executableDirectory()) {
    directories.push_back(*executable);
    directories.push_back(parentDirectory(*executable) + "/lib");
  }
  return directories;
}

// The caller must fill probe.libraryDirectories, which is empty by default: with no directories,
// under() is false for every path and each mapped library would be reported. The order of the
// calls below is the order of the findings.
std::vector<AgentFinding> checkAgentSight(const AgentSightProbe& probe) {
  std::vector<AgentFinding> findings;
  if (isRegularFile(probe.rootDirectory + "/.flatpak-info")) {
    findings.push_back({AgentFinding::Kind::evasion,
                        std::string("The agent runs inside a Flatpak sandbox") + kCannotSee});
  }
  checkNamespaces(probe, findings);
  checkProc(probe, findings);
  checkTracer(probe, findings);
  checkLibraries(probe, findings);
  return findings;
}

}  // namespace proctor
