// Which folder of src/ may include which: the layers point down only. Every `#include "…"`
// under src/ is checked against the table below, and only the folders that wrap them may
// include Qt, curl or libpulse.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace proctor {
namespace {

// Reads the source tree as plain text and turns forbidden includes into messages, with no compiler
// involved. violations() walks the tree, folderOf() maps a path to its longest row of kRules,
// ruleFor() fetches that row and allowed() looks up the included folder in it. Quoted includes are
// judged by the folder table, angled ones by the short library list. One test runs this over the
// real tree; the other builds a small tree with known mistakes and compares the exact messages.
struct FolderRule {
  std::string_view folder;
  // Whole folder names, the folder's own among them: a row that leaves out its own name, as
  // platform/linux does, may not even include its neighbours.
  std::vector<std::string_view> mayInclude;
};

// A file belongs to the longest folder of this table its path starts with.
const std::vector<FolderRule> kRules = {
    {"base", {"base"}},
    {"platform", {"base", "platform"}},
    {"platform/fake", {"base", "platform", "platform/fake"}},
    // One folder per target; a file directly in platform/linux/ belongs to none and may include
    // nothing of the agent's.
    {"platform/linux", {}},
    {"platform/linux/main_queue", {"base", "platform", "platform/linux/main_queue"}},
    {"platform/linux/http", {"base", "platform", "platform/linux/http"}},
    // Grouping and naming work on plain records: they never see the /proc readers.
    {"platform/linux/applications", {"base", "platform", "platform/linux/applications"}},
    {"platform/linux/procfs",
     {"base", "platform", "platform/linux/applications", "platform/linux/procfs"}},
    {"platform/linux/pulse_readings", {"base", "platform", "platform/linux/pulse_readings"}},
    {"platform/linux/pulse",
     {"base", "platform", "platform/linux/pulse_readings", "platform/linux/pulse"}},
    {"policy", {"base", "platform", "policy"}},
    {"processes", {"base", "platform", "policy", "processes"}},
    {"audio", {"base", "platform", "policy", "audio"}},
    {"host", {"base", "platform", "policy", "processes", "audio", "host"}},
    {"ui", {"base", "platform", "audio", "host", "ui"}},
    // The status item opens its popover; the popover knows nothing of the status item.
    {"ui/tray", {"base", "platform", "audio", "host", "ui", "ui/tray", "ui/popover"}},
    {"ui/popover", {"base", "platform", "audio", "host", "ui", "ui/popover"}},
    {"app",
     {"base", "platform", "platform/linux/main_queue", "platform/linux/http",
      "platform/linux/procfs", "platform/linux/pulse", "policy", "processes", "audio", "host", "ui",
      "app", "proctor"}},
};

// The system headers only the folders that wrap them may include, by how their names start.
struct LibraryRule {
  std::string_view library;
  // Searched in the text between the angle brackets. regex_search matches anywhere, so each
  // pattern carries its own ^ to bind it to the start.
  std::regex header;
  std::vector<std::string_view> folders;
};

// Folders are compared by whole name, so "ui" does not cover "ui/tray"; each subfolder that may
// use Qt needs its own entry.
const std::vector<std::string_view> kToolkitFolders = {"platform/linux/main_queue", "app", "ui",
                                                       "ui/tray", "ui/popover"};

// Empty when no row fits, as for a file directly in the root. The result views the table's
// literals and not `path`, so it outlives the string passed in.
std::string_view folderOf(std::string_view path) {
  std::string_view best;
  for (const auto& rule : kRules) {
    // The slash after the folder name keeps siblings with a common start apart:
    // "platform/linux/pulse_readings/readings.h" starts with "platform/linux/pulse", but the next
    // character is '_', so that row does not match.
    const bool inside = path.size() > rule.folder.size() && path.starts_with(rule.folder) &&
                        path[rule.folder.size()] == '/';
    if (inside && rule.folder.size() > best.size()) {
      best = rule.folder;
    }
  }
  return best;
}

const FolderRule* ruleFor(std::string_view folder) {
  const auto it = std::find_if(kRules.begin(), kRules.end(),
                               [&](const FolderRule& rule) { return rule.folder == folder; });
  // The pointer leads into kRules, which is const and never grows, so it stays valid. An empty
  // folder name matches no row and gives null.
  return it == kRules.end() ? nullptr : &*it;
}

bool allowed(const std::vector<std::string_view>& folders, std::string_view folder) {
  return std::find(folders.begin(), folders.end(), folder) != folders.end();
}

// One "file:line: what is wrong" per broken rule in the tree under `sourceRoot`.
std::vector<std::string> violations(const std::filesystem::path& sourceRoot) {
  // The backslash before the last quote is there for the raw string: without it, the closing
  // parenthesis and the quote would end the literal early. The regex reads \" as a plain quote.
  static const std::regex kQuoted(R"(^\s*#\s*include\s*"([^"]+)\")");
  static const std::regex kAngled(R"(^\s*#\s*include\s*<([^>]+)>)");
  const std::vector<LibraryRule> libraries = {
      {"Qt", std::regex("^Q[A-Za-z]"), kToolkitFolders},
      {"curl", std::regex("^curl/"), {"platform/linux/http"}},
      {"libpulse", std::regex("^pulse/"), {"platform/linux/pulse"}},
  };

  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sourceRoot)) {
    const auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) {
      continue;
    }
    // Relative to the root and with forward slashes on any platform, the form in which the table
    // spells its folders.
    const std::string path = entry.path().lexically_relative(sourceRoot).generic_string();
    const std::string_view folder = folderOf(path);
    const FolderRule* rule = ruleFor(folder);
    std::ifstream in(entry.path());
    std::string line;
    // Counts blank lines too, so the number is the one an editor shows.
    for (int number = 1; std::getline(in, line); ++number) {
      const std::string where = "src/" + path + ":" + std::to_string(number) + ": ";
      std::smatch match;
      if (std::regex_search(line, match, kQuoted)) {
        const std::string included = match[1];
        std::string_view target = folderOf(included);
        // Generated headers have no row in the table, so folderOf() gives nothing for them. The
        // made-up name "proctor" stands in the app row alone, which keeps them out of the other
        // folders.
        if (target.empty() && included.starts_with("proctor/")) {
          target = "proctor";  // generated at build time
        }
        if (rule == nullptr) {
          found.push_back(where + "the file is in no folder of the table");
        } else if (!allowed(rule->mayInclude, target)) {
          found.push_back(where + std::string(folder) + "/ may not include \"" + included + "\"");
        }
      } else if (std::regex_search(line, match, kAngled)) {
        const std::string included = match[1];
        for (const auto& library : libraries) {
          // `folder` is empty for a file outside the table, which no library lists, so such a file
          // is also reported for using one.
          if (std::regex_search(included, library.header) && !allowed(library.folders, folder)) {
            found.push_back(where + std::string(folder) + "/ may not use " +
                            std::string(library.library) + " (<" + included + ">)");
          }
        }
      }
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(IncludeRulesTest, EveryIncludeUnderSrcPointsDown) {
  // Non-fatal failures, so one run shows all broken rules at once.
  for (const auto& violation : violations(PROCTOR_SOURCE_ROOT)) {
    ADD_FAILURE() << violation;
  }
}

TEST(IncludeRulesTest, AnUpwardIncludeIsNamedWithFileAndLine) {
  const auto root = std::filesystem::path(::testing::TempDir()) / "include_rules_src";
  // Clears what an earlier run that was cut short may have left; a stray file would add messages
  // to the exact list below.
  std::filesystem::remove_all(root);
  for (const char* folder : {"policy", "platform/linux/pulse", "platform/linux/pulse_readings",
                             "platform/linux/applications"}) {
    std::filesystem::create_directories(root / folder);
  }
  // Each stream is a temporary that closes at the end of its statement, so the text is on disk
  // before violations() reads it.
  std::ofstream(root / "policy/policy_service_client.cpp")
      << "#include \"policy/policy_service_client.h\"\n\n"
         "#include \"audio/device.h\"\n";
  std::ofstream(root / "policy/policy_service_client.h")
      << "#include <QObject>\n#include <string>\n";
  std::ofstream(root / "platform/linux/pulse/pulse.cpp")
      << "#include <pulse/context.h>\n"
         "#include \"platform/fake/fake.h\"\n"
         "#include \"platform/linux/pulse_readings/readings.h\"\n"
         "#include \"platform/linux/procfs/proc_process.h\"\n";
  std::ofstream(root / "platform/linux/pulse_readings/readings.cpp")
      << "#include <pulse/proplist.h>\n";
  std::ofstream(root / "platform/linux/applications/grouping.cpp")
      << "#include \"platform/linux/procfs/proc_process.h\"\n";
  // The whole list is compared, so the permitted includes above (the file's own header, <string>,
  // <pulse/context.h> and the readings header) are shown to raise nothing. EXPECT and not ASSERT,
  // so that the tree is removed after a mismatch too.
  EXPECT_EQ(
      violations(root),
      (std::vector<std::string>{
          "src/platform/linux/applications/grouping.cpp:1: platform/linux/applications/ may "
          "not include \"platform/linux/procfs/proc_process.h\"",
          "src/platform/linux/pulse/pulse.cpp:2: platform/linux/pulse/ may not include "
          "\"platform/fake/fake.h\"",
          "src/platform/linux/pulse/pulse.cpp:4: platform/linux/pulse/ may not include "
          "\"platform/linux/procfs/proc_process.h\"",
          "src/platform/linux/pulse_readings/readings.cpp:1: platform/linux/pulse_readings/ "
          "may not use libpulse (<pulse/proplist.h>)",
          "src/policy/policy_service_client.cpp:3: policy/ may not include \"audio/device.h\"",
          "src/policy/policy_service_client.h:1: policy/ may not use Qt (<QObject>)"}));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace proctor
