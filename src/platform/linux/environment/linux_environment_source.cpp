/*
 * Gathers facts about the machine and its displays from small text files, directory listings and
 * symbolic links under the configured roots, and passes the question of inbound connections on. A
 * file that cannot be read becomes an empty string and a directory that cannot be opened an empty
 * optional; machine() then leaves the fact out or empty, while displays() says why it knows
 * nothing. The scan of processes keeps m_lookedAt from one machine() call to the next, so that a
 * later scan opens the descriptors of new processes only.
 */
#include "platform/linux/environment/linux_environment_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <utility>

#include "base/file_paths.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "platform/linux/environment/inbound_connections.h"

namespace proctor {
namespace {

// sysfs and /proc files here are a line or two.
constexpr std::size_t kSmallFileLimit = std::size_t{64} * 1024;

// The file's first line without blanks around it; empty when it cannot be read.
std::string firstLine(const std::string& path) {
  RegularFileRead read = readRegularFile(AT_FDCWD, path.c_str(), kSmallFileLimit);
  if (!read) {
    return {};
  }
  std::string_view text = read.contents;
  // The view points into `read`, which ends with this function, so the line is copied into a
  // string of its own.
  return std::string(trimBlanks(takeField(text, '\n')));
}

// Follows symbolic links, so a link whose target is missing counts as absent, as does a path that
// cannot be reached.
bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

// The names in `path`, without "." and ".."; nothing when it cannot be opened.
std::optional<std::vector<std::string>> directoryNames(const std::string& path) {
  Directory directory(::opendir(path.c_str()));
  if (!directory) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(directory.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  // readdir promises no order; sorting keeps the displays in the same order from one call to the
  // next.
  std::sort(names.begin(), names.end());
  return names;
}

// The part after the last slash: "../../drivers/evdi" gives "evdi". A path without a slash is
// returned whole, an empty one stays empty.
std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

SessionKind sessionKindFromEnvironment() {
  // A variable that is set but empty counts as not set.
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  // Asked first, because a Wayland session that runs Xwayland sets DISPLAY as well and would
  // otherwise pass for X11.
  if (set("WAYLAND_DISPLAY")) {
    return SessionKind::wayland;
  }
  return set("DISPLAY") ? SessionKind::x11 : SessionKind::none;
}

LinuxEnvironmentSource::LinuxEnvironmentSource(EnvironmentRoots roots,
                                               const ProcessorIdentity& processor,
                                               SessionKind session,
                                               uid_t candidateUid)
    : m_roots(std::move(roots)),
      m_processor(processor),
      m_session(session),
      m_candidateUid(candidateUid) {}

MachineFacts LinuxEnvironmentSource::machine() {
  MachineFacts facts;
  const std::string dmi = m_roots.sys + "/class/dmi/id/";
  for (const char* key : {"sys_vendor", "product_name", "board_vendor", "bios_vendor"}) {
    // A key that is missing, unreadable or blank gets no entry, so a present entry is never empty.
    if (std::string value = firstLine(dmi + key); !value.empty()) {
      facts.dmi.emplace(key, std::move(value));
    }
  }
  facts.processor = m_processor.hypervisor();
  facts.hypervisorType = firstLine(m_roots.sys + "/hypervisor/type");
  RegularFileRead capabilities =
      readRegularFile(AT_FDCWD, (m_roots.proc + "/xen/capabilities").c_str(), kSmallFileLimit);
  // Xen lists "control_d" here for the control domain, which manages the guests; a missing file
  // means false.
  facts.xenControlDomain =
      capabilities && capabilities.contents.find("control_d") != std::string::npos;
  const std::string pci = m_roots.sys + "/bus/pci/devices/";
  for (const auto& device : directoryNames(pci).value_or(std::vector<std::string>())) {
    const std::string vendorText = firstLine(pci + device + "/vendor");
    std::string_view vendor = vendorText;
    // sysfs writes the id as "0x8086"; the prefix is dropped and the digits alone are parsed.
    if (vendor.starts_with("0x")) {
      vendor.remove_prefix(2);
    }
    const auto id = parseHex(vendor);
    // The range check keeps the cast to 16 bits from turning a larger number into another vendor's
    // id. The map counts devices, so two with the same vendor give 2.
    if (id && *id <= 0xffff) {
      ++facts.pciVendors[static_cast<std::uint16_t>(*id)];
    }
  }
  facts.kernelRelease = firstLine(m_roots.proc + "/sys/kernel/osrelease");
  facts.hypervisorClients = hypervisorClients();
  facts.hypervisorModulesInUse = hypervisorModulesInUse();
  for (const char* marker : {"/.dockerenv", "/run/.containerenv"}) {
    // With the default root the path begins with two slashes, which Linux resolves like one. The
    // marker is recorded without the root, so a fixture tree gives the same text as a real system.
    if (exists(m_roots.root + marker)) {
      facts.containerMarkers.emplace_back(marker);
    }
  }
  if (const std::string manager = firstLine(m_roots.root + "/run/systemd/container");
      !manager.empty()) {
    facts.containerMarkers.push_back("/run/systemd/container: " + manager);
  }
  return facts;
}

std::vector<HypervisorClient> LinuxEnvironmentSource::hypervisorClients() {
  static constexpr std::array<std::string_view, 4> kDevices = {"/dev/kvm", "/dev/vboxdrv",
                                                               "/dev/vboxdrvu", "/dev/vmmon"};
  Directory proc(::opendir(m_roots.proc.c_str()));
  if (!proc) {
    return {};
  }
  // Built anew in each scan from the processes still listed, so those that have ended drop out of
  // the memory.
  std::unordered_map<std::int32_t, LookedAt> lookedAt;
  std::vector<HypervisorClient> clients;
  while (const dirent* entry = ::readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Skips entries that are not processes: for "self" strtol stops at the "s", so `end` is not at
    // the terminator. The upper bound makes the cast below lossless.
    if (*end != '\0' || pid <= 0 || pid > INT32_MAX) {
      continue;
    }
    const auto id = static_cast<std::int32_t>(pid);
    // procfs gives each process directory's inode in the listing itself: a process seen before,
    // the candidate's or not, costs no system call.
    const auto known = m_lookedAt.find(id);
    // The id alone is not enough, since the kernel reuses ids; a new process under an old id has
    // another directory inode and is looked at afresh.
    if (known != m_lookedAt.end() && known->second.directoryInode == entry->d_ino) {
      // Moving out of the old map is fine, as the whole map is replaced after the loop.
      lookedAt.emplace(id, std::move(known->second));
    } else {
      struct stat status {};
      // Fails when the process ended after it was listed; it is skipped and not remembered.
      if (::fstatat(::dirfd(proc.get()), entry->d_name, &status, 0) != 0) {
        continue;
      }
      LookedAt fresh{.directoryInode = status.st_ino, .client = std::nullopt};
      const std::string directory = m_roots.proc + "/" + entry->d_name;
      // Another user's process gets no directory, so the loop below does not run, yet it is still
      // remembered with no client and costs nothing next time.
      Directory descriptors(status.st_uid == m_candidateUid ? ::opendir((directory + "/fd").c_str())
                                                            : nullptr);
      // Stops at the first device found, so a process appears at most once even if it holds
      // several.
      while (descriptors && !fresh.client) {
        const dirent* descriptor = ::readdir(descriptors.get());
        if (descriptor == nullptr) {
          break;
        }
        const auto target = linkTarget(::dirfd(descriptors.get()), descriptor->d_name);
        if (target && std::find(kDevices.begin(), kDevices.end(), *target) != kDevices.end()) {
          fresh.client = HypervisorClient{
              .processId = id, .program = firstLine(directory + "/comm"), .device = *target};
        }
      }
      lookedAt.emplace(id, std::move(fresh));
    }
    if (const auto& client = lookedAt.at(id).client) {
      // Copied, not moved: the map keeps the client for the next scan.
      clients.push_back(*client);
    }
  }
  m_lookedAt = std::move(lookedAt);
  std::sort(clients.begin(), clients.end(),
            [](const auto& a, const auto& b) { return a.processId < b.processId; });
  return clients;
}

std::map<std::string, int> LinuxEnvironmentSource::hypervisorModulesInUse() const {
  std::map<std::string, int> inUse;
  for (const char* module : {"kvm", "kvm_intel", "kvm_amd", "vboxdrv", "vmmon"}) {
    const std::string directory = m_roots.sys + "/module/" + module;
    const std::string count = firstLine(directory + "/refcnt");
    // No count to read, as when the module is not loaded.
    if (count.empty()) {
      continue;
    }
    // Modules that depend on it hold references too (kvm_intel on kvm, vboxnetflt on vboxdrv)
    // without any virtual machine running.
    const long dependents = static_cast<long>(
        directoryNames(directory + "/holders").value_or(std::vector<std::string>()).size());
    // With a count of 3 and kvm_intel as the one holder, 2 users remain; with a count of 1 nobody
    // uses kvm. The two reads are not one snapshot, so the difference may even be negative, and is
    // then left out.
    const long users = std::strtol(count.c_str(), nullptr, 10) - dependents;
    if (users > 0) {
      inUse.emplace(module, static_cast<int>(users));
    }
  }
  return inUse;
}

DisplayFacts LinuxEnvironmentSource::displays() {
  const std::string drm = m_roots.sys + "/class/drm/";
  const auto names = directoryNames(drm);
  // A directory that cannot be opened is reported as such; one that opens but lists no connectors
  // gives an empty result without a reason.
  if (!names) {
    return {.unreadable = "The graphics cards cannot be seen: " + drm + " cannot be read",
            .connected = {}};
  }
  DisplayFacts facts;
  for (const auto& entry : *names) {
    // A connector is "card<N>-<type>-<index>"; the card itself and render nodes have no dash.
    const auto dash = entry.find('-');
    if (!entry.starts_with("card") || dash == std::string::npos) {
      continue;
    }
    const std::string name = entry.substr(dash + 1);
    const auto lastDash = name.rfind('-');
    // The type may contain dashes itself, so the index is cut at the last one: "card0-HDMI-A-1"
    // gives the name "HDMI-A-1", the type "HDMI-A" and, below, the card "card0".
    const std::string type = lastDash == std::string::npos ? name : name.substr(0, lastDash);
    // A writeback connector writes the picture to memory and has no screen behind it.
    if (type == "Writeback" || firstLine(drm + entry + "/status") != "connected") {
      continue;
    }
    DisplayConnector connector{
        .name = name, .type = type, .virtualCard = false, .virtualCardReason = {}};
    const std::string card = entry.substr(0, dash);
    // evdi's cards are fed by a program, not by a screen: DisplayLink's driver, or a tool that
    // adds a screen nobody sees.
    const std::string driver =
        baseName(linkTarget(AT_FDCWD, (drm + card + "/device/driver").c_str()).value_or(""));
    // A driver link that cannot be read gives an empty name, and the connector is then not marked
    // virtual.
    if (driver == "evdi") {
      connector.virtualCard = true;
      connector.virtualCardReason = driver;
    }
    facts.connected.push_back(std::move(connector));
  }
  return facts;
}

RemoteAccessFacts LinuxEnvironmentSource::remoteAccess() {
  return inboundConnections(m_roots.proc, m_candidateUid);
}

ScreenCaptureFacts LinuxEnvironmentSource::screenCapture() {
  ScreenCaptureFacts facts;
  // Nothing is probed here: the answer follows from the session kind given at construction, and
  // each kind sets a reason.
  switch (m_session) {
    case SessionKind::x11:
      facts.unreadable = "X11 session: programs can capture the screen without a trace";
      break;
    case SessionKind::none:
      facts.unreadable = "The agent was started outside a desktop session";
      break;
    case SessionKind::wayland:
      facts.unreadable = "Wayland session: this agent does not yet read PipeWire's screen casts";
      break;
  }
  return facts;
}

}  // namespace proctor
