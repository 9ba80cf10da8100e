#include "platform/linux/applications/application_grouping.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>

#include "base/text.h"

namespace proctor {

namespace {

constexpr std::size_t kUuidLength = 36;

// Undoes systemd's unit-name escapes ("\x2d" for "-" and the like).
std::string unescapeUnitName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    const auto high = index + 3 < text.size() ? hexDigitValue(text[index + 2]) : std::nullopt;
    const auto low = index + 3 < text.size() ? hexDigitValue(text[index + 3]) : std::nullopt;
    if (high && low && text[index] == '\\' && text[index + 1] == 'x') {
      out.push_back(static_cast<char>(*high * 16 + *low));
      index += 3;
      continue;
    }
    out.push_back(text[index]);
  }
  return out;
}

bool consumePrefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) {
    return false;
  }
  text.remove_prefix(prefix.size());
  return true;
}

bool consumeSuffix(std::string_view& text, std::string_view suffix) {
  if (!text.ends_with(suffix)) {
    return false;
  }
  text.remove_suffix(suffix.size());
  return true;
}

bool isUuid(std::string_view text) {
  if (text.size() != kUuidLength) {
    return false;
  }
  for (std::size_t index = 0; index < text.size(); ++index) {
    const bool dash = index == 8 || index == 13 || index == 18 || index == 23;
    if (dash ? text[index] != '-' : !hexDigitValue(text[index])) {
      return false;
    }
  }
  return true;
}

enum class UnitKind {
  none,
  launcher,  // a desktop launcher's unit: names the application, does not merge processes
  flatpak,   // a Flatpak scope: one application, whatever runs in it
  snap,      // a Snap scope: the same
};

struct Unit {
  UnitKind kind = UnitKind::none;
  std::string applicationId;
};

// "<launcher>-<id>" or "<id>", the launcher's dashes and the id's being escaped.
Unit idAfterOptionalLauncher(std::string_view text, bool scope) {
  const auto parts = splitText(text, '-');
  if (parts.size() > 2 ||
      std::any_of(parts.begin(), parts.end(), [](std::string_view part) { return part.empty(); })) {
    return {};
  }
  const bool flatpak = scope && parts.size() == 2 && parts.front() == "flatpak";
  return {flatpak ? UnitKind::flatpak : UnitKind::launcher, unescapeUnitName(parts.back())};
}

// The application unit of one unit name, if it is one.
Unit unitNamed(std::string_view unit) {
  std::string_view rest = unit;
  if (consumePrefix(rest, "app-")) {
    if (consumeSuffix(rest, ".scope")) {
      // app[-<launcher>]-<id>-<n>.scope
      const auto dash = rest.rfind('-');
      if (dash == std::string_view::npos || dash + 1 == rest.size()) {
        return {};
      }
      return idAfterOptionalLauncher(rest.substr(0, dash), true);
    }
    if (consumeSuffix(rest, ".service")) {
      // app[-<launcher>]-<id>[@<n>].service
      return idAfterOptionalLauncher(rest.substr(0, rest.find('@')), false);
    }
    return {};
  }
  if (consumePrefix(rest, "snap.") && consumeSuffix(rest, ".scope")) {
    // snap.<name>.<app>-<uuid>.scope; the desktop knows the application as <name>_<app>.
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos || dot == 0 || rest.size() < dot + 2 + kUuidLength + 1) {
      return {};
    }
    const std::string_view name = rest.substr(0, dot);
    std::string_view app = rest.substr(dot + 1);
    if (!isUuid(app.substr(app.size() - kUuidLength)) || app[app.size() - kUuidLength - 1] != '-') {
      return {};
    }
    app.remove_suffix(kUuidLength + 1);
    return {UnitKind::snap, unescapeUnitName(name) + "_" + unescapeUnitName(app)};
  }
  return {};
}

struct UnitInPath {
  Unit unit;
  // The cgroup path up to and including the unit: the same for every process of the unit.
  std::string_view path;
};

// The innermost unit of a cgroup path that names an application.
UnitInPath innermostApplicationUnit(std::string_view path) {
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (Unit unit = unitNamed(name); unit.kind != UnitKind::none) {
      return {std::move(unit), rest};
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
  }
  return {};
}

// One process and what the grouping derives for it.
struct Node {
  ProcessRecord record;
  UnitInPath unit;  // views into record.cgroupPath
  // Shared by the processes it names, however long its name.
  std::shared_ptr<const DesktopEntry> entry;
  // Views into the entry or the record.
  std::string_view name;
  // The index of the application's leader.
  std::size_t leader = 0;
  std::optional<std::size_t> parent;
  std::vector<std::size_t> children;
};

bool isSandbox(UnitKind kind) {
  return kind == UnitKind::flatpak || kind == UnitKind::snap;
}

// Anyone may start a unit named as a sandbox ("systemd-run --user --scope
// --unit=app-flatpak-<id>-1.scope"). A Flatpak scope is real when a process in it runs in that
// application's sandbox (its root holds /.flatpak-info naming it), a Snap scope when a process
// in it runs a program under /snap/. A made-up one groups and names nothing.
void dropMadeUpSandboxes(std::vector<Node>& nodes) {
  std::unordered_map<std::string_view, bool> real;
  for (const Node& node : nodes) {
    const Unit& unit = node.unit.unit;
    const bool proven =
        (unit.kind == UnitKind::flatpak &&
         node.record.sandboxApplicationId == unit.applicationId) ||
        (unit.kind == UnitKind::snap && node.record.executablePath.starts_with("/snap/"));
    if (isSandbox(unit.kind)) {
      real[node.unit.path] = real[node.unit.path] || proven;
    }
  }
  for (Node& node : nodes) {
    if (isSandbox(node.unit.unit.kind) && !real.at(node.unit.path)) {
      node.unit = {};
    }
  }
}

std::string_view directoryOf(std::string_view path) {
  return path.substr(0, path.rfind('/'));
}

// One installed program, one application: a child whose executable lies in its parent's
// executable's directory is a helper of the same program (oosplash starting soffice.bin,
// a browser and its crash handler), unless that directory holds every kind of command.
bool sameInstalledProgram(const Node& node,
                          const Node& parent,
                          const std::vector<std::string>& commandDirectories) {
  const std::string& path = node.record.executablePath;
  const std::string& parentPath = parent.record.executablePath;
  if (path.empty() || parentPath.empty() || node.unit.path != parent.unit.path) {
    return false;
  }
  const std::string_view directory = directoryOf(path);
  return directory == directoryOf(parentPath) &&
         std::find(commandDirectories.begin(), commandDirectories.end(), directory) ==
             commandDirectories.end();
}

bool sameExecutable(const ProcessRecord& left, const ProcessRecord& right) {
  if (left.executableFile && right.executableFile) {
    return *left.executableFile == *right.executableFile;
  }
  return left.commandName == right.commandName;
}

// Indices of `nodes` with every parent before its children. A parent link that closes a cycle
// (ids read while a parent died and its id was reused) is dropped.
std::vector<std::size_t> topDownOrder(std::vector<Node>& nodes) {
  std::vector<std::size_t> order;
  order.reserve(nodes.size());
  std::vector<bool> placed(nodes.size(), false);
  const auto placeTree = [&](std::size_t top) {
    std::size_t next = order.size();
    order.push_back(top);
    placed[top] = true;
    for (; next < order.size(); ++next) {
      for (const std::size_t child : nodes[order[next]].children) {
        if (!placed[child]) {
          placed[child] = true;
          order.push_back(child);
        }
      }
    }
  };
  for (std::size_t index = 0; index < nodes.size(); ++index) {
    if (!nodes[index].parent) {
      placeTree(index);
    }
  }
  for (std::size_t index = 0; index < nodes.size(); ++index) {
    if (!placed[index]) {
      auto& siblings = nodes[*nodes[index].parent].children;
      siblings.erase(std::find(siblings.begin(), siblings.end(), index));
      nodes[index].parent.reset();
      placeTree(index);
    }
  }
  return order;
}

// Links each node to its parent and children.
void linkParents(std::vector<Node>& nodes) {
  std::unordered_map<std::int32_t, std::size_t> indexOf;
  for (std::size_t index = 0; index < nodes.size(); ++index) {
    indexOf.emplace(nodes[index].record.processId, index);
  }
  for (std::size_t index = 0; index < nodes.size(); ++index) {
    if (const auto parent = indexOf.find(nodes[index].record.parentId); parent != indexOf.end()) {
      nodes[index].parent = parent->second;
      nodes[parent->second].children.push_back(index);
    }
  }
}

// The top-most process of each application unit: the earliest started of those whose parent is
// outside the unit.
std::unordered_map<std::string_view, std::size_t> unitTops(const std::vector<Node>& nodes) {
  const auto inSameUnit = [&nodes](std::size_t index, std::optional<std::size_t> other) {
    return other && nodes[index].unit.unit.kind != UnitKind::none &&
           nodes[*other].unit.path == nodes[index].unit.path;
  };
  std::unordered_map<std::string_view, std::size_t> tops;
  for (std::size_t index = 0; index < nodes.size(); ++index) {
    const Node& node = nodes[index];
    if (node.unit.unit.kind == UnitKind::none || inSameUnit(index, node.parent)) {
      continue;
    }
    auto [top, added] = tops.try_emplace(node.unit.path, index);
    if (!added && node.record.startTime < nodes[top->second].record.startTime) {
      top->second = index;
    }
  }
  return tops;
}

// Desktop entries: each is found for one process, from its unit, its sandbox or its launcher.
void findEntries(std::vector<Node>& nodes,
                 const std::unordered_map<std::string_view, std::size_t>& tops,
                 const DesktopEntryFinder& entries) {
  std::unordered_map<std::size_t, std::shared_ptr<const DesktopEntry>> entryFor;
  for (std::size_t index = 0; index < nodes.size(); ++index) {
    const Node& node = nodes[index];
    const ProcessRecord& record = node.record;
    std::optional<DesktopEntry> entry;
    const auto top = tops.find(node.unit.path);
    if (top != tops.end() && top->second == index) {
      const bool sandbox =
          node.unit.unit.kind == UnitKind::flatpak || node.unit.unit.kind == UnitKind::snap;
      entry = sandbox ? entries.sandboxById(node.unit.unit.applicationId)
                      : entries.byId(node.unit.unit.applicationId);
    }
    if (!entry && record.sandboxApplicationId &&
        (!node.parent ||
         nodes[*node.parent].record.sandboxApplicationId != record.sandboxApplicationId)) {
      entry = entries.sandboxById(*record.sandboxApplicationId);
    }
    if (!entry && record.desktopFile) {
      entry = entries.byPath(*record.desktopFile);
    }
    if (!entry) {
      continue;
    }
    // A wrapper running no script of its own ("sh -c '...; program'") hands the name on to the
    // one program it starts.
    std::size_t named = index;
    while (nodes[named].record.handsNameOn && nodes[named].children.size() == 1) {
      named = nodes[named].children.front();
    }
    entryFor.insert_or_assign(named, std::make_shared<const DesktopEntry>(std::move(*entry)));
  }
  for (auto& [index, entry] : entryFor) {
    nodes[index].entry = std::move(entry);
  }
}

ApplicationInfo applicationLedBy(const Node& leader) {
  const ProcessRecord& record = leader.record;
  ApplicationInfo application;
  application.processId = record.processId;
  application.startTime = record.startTime;
  application.localizedName = std::string(leader.name);
  application.executableName = record.ownName;
  if (leader.entry) {
    application.bundleIdentifier = leader.entry->id;
  } else if (!leader.unit.unit.applicationId.empty()) {
    application.bundleIdentifier = leader.unit.unit.applicationId;
  }
  if (!record.executablePath.empty()) {
    application.executableUrl = fileUrl(record.executablePath);
  }
  return application;
}

// Adds the names `record` bears that `application` does not show yet.
void addNames(ApplicationInfo& application, const ProcessRecord& record) {
  const auto add = [&](const std::string& name) {
    const bool known =
        name == application.localizedName || name == application.executableName ||
        std::any_of(application.otherNames.begin(), application.otherNames.end(),
                    [&name](const ProcessName& other) { return other.name == name; });
    if (!known && !name.empty()) {
      application.otherNames.push_back({record.processId, name});
    }
  };
  add(record.ownName);
  for (const std::string& name : record.otherNames) {
    add(name);
  }
}

}  // namespace

std::vector<ApplicationInfo> groupApplications(std::vector<ProcessRecord> processes,
                                               const DesktopEntryFinder& entries,
                                               const GroupingOptions& options) {
  std::vector<Node> nodes;
  nodes.reserve(processes.size());
  for (ProcessRecord& record : processes) {
    nodes.emplace_back().record = std::move(record);
  }
  // Views into each record's own cgroup path, taken once the nodes no longer move.
  for (Node& node : nodes) {
    node.unit = innermostApplicationUnit(node.record.cgroupPath);
  }
  dropMadeUpSandboxes(nodes);
  linkParents(nodes);
  const std::vector<std::size_t> order = topDownOrder(nodes);
  const auto tops = unitTops(nodes);
  findEntries(nodes, tops, entries);

  // Names and applications from the top of each tree down: a helper takes its parent's name
  // before it is compared with it.
  for (const std::size_t index : order) {
    Node& node = nodes[index];
    const Node* parent = node.parent ? &nodes[*node.parent] : nullptr;
    if (!node.entry && parent != nullptr && parent->entry &&
        sameExecutable(node.record, parent->record)) {
      node.entry = parent->entry;
    }
    node.name = node.entry ? std::string_view(node.entry->name) : node.record.ownName;

    if (isSandbox(node.unit.unit.kind)) {
      node.leader = tops.at(node.unit.path);
    } else if (parent != nullptr &&
               ((sameExecutable(node.record, parent->record) && node.name == parent->name) ||
                sameInstalledProgram(node, *parent, options.commandDirectories))) {
      node.leader = parent->leader;
    } else {
      node.leader = index;
    }
  }

  std::vector<ApplicationInfo> applications;
  std::unordered_map<std::size_t, std::size_t> applicationOf;
  for (std::size_t index = 0; index < nodes.size(); ++index) {
    if (nodes[index].leader == index) {
      applicationOf.emplace(index, applications.size());
      applications.push_back(applicationLedBy(nodes[index]));
    }
  }
  for (std::size_t index = 0; index < nodes.size(); ++index) {
    const Node& node = nodes[index];
    if (node.leader != index) {
      applications[applicationOf.at(node.leader)].members.push_back(
          {node.record.processId, node.record.startTime});
    }
  }
  // The leader's names first, then the members' in process id order.
  for (const bool leaders : {true, false}) {
    for (std::size_t index = 0; index < nodes.size(); ++index) {
      if ((nodes[index].leader == index) == leaders) {
        addNames(applications[applicationOf.at(nodes[index].leader)], nodes[index].record);
      }
    }
  }
  return applications;
}

std::string applicationIdFromCgroupPath(std::string_view path) {
  return innermostApplicationUnit(path).unit.applicationId;
}

std::string fileUrl(std::string_view path) {
  return "file://" + percentEncode(path, "!$&'()*+,/:=@");
}

}  // namespace proctor
