/*
 * Turns raw facts about the machine, its displays, connections and screen capture, and the agent's
 * own findings, into verdicts with readable evidence. Each judge function depends on its arguments
 * alone, so equal facts give equal sections, which lets a caller compare statuses to notice a
 * change. The virtual-machine and agent judges collect evidence from every signal first and track
 * separately whether one was strong enough for a detected verdict. Facts marked unreadable give an
 * unknown verdict with the reason as evidence.
 */
#include "environment/environment_status.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace proctor {
namespace {

// Firmware vendors that make only virtual machines, by how the DMI string starts.
constexpr std::array<std::string_view, 8> kVirtualFirmwareVendors = {
    "QEMU", "innotek GmbH", "VMware", "Xen", "Parallels", "Bochs", "BHYVE", "VirtualBox",
};

// Product names that are virtual machines whoever the vendor is; Microsoft also builds real
// PCs, so only its "Virtual Machine" counts.
constexpr std::array<std::string_view, 4> kVirtualProducts = {
    "VirtualBox",
    "KVM",
    "VMware",
    "Virtual Machine",
};

struct PciVendor {
  std::uint16_t id;
  std::string_view name;
};

// The evidence lists vendors in this table's order, whatever order the facts hold them in.
constexpr std::array<PciVendor, 6> kVirtualPciVendors{{
    {0x1af4, "Red Hat virtio"},
    {0x1234, "QEMU"},
    {0x15ad, "VMware"},
    {0x80ee, "VirtualBox"},
    {0x1414, "Microsoft Hyper-V"},
    {0x5853, "Xen"},
}};

// Signatures whose hypervisor runs only beneath a guest. "Microsoft Hv" is absent: Windows'
// virtualisation-based security shows it on real PCs, with Windows itself beneath it.
constexpr std::array<std::string_view, 9> kGuestOnlySignatures = {
    "KVMKVMKVM",   "Linux KVM Hv", "TCGTCGTCGTCG", "XenVMMXenVMM", "VMwareVMware",
    "bhyve bhyve", "ACRNACRNACRN", "QNXQVMBSQG",   "VBoxVBoxVBox",
};

// Ignores ASCII case and looks at the start only, so "VMware, Inc." matches "VMware". Empty text
// matches nothing, since no prefix in the tables is empty.
bool startsWithAny(std::string_view text, const auto& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view prefix) {
    return startsWithIgnoringAsciiCase(text, prefix);
  });
}

// A missing key reads as empty text, which callers treat the same as an empty value.
std::string dmiValue(const MachineFacts& facts, const std::string& key) {
  const auto it = facts.dmi.find(key);
  return it == facts.dmi.end() ? std::string() : it->second;
}

// Any one of the three vendor strings is enough. The product name is matched against its own
// table, which catches a virtual machine whose vendor also makes real hardware.
bool firmwareIsVirtual(const MachineFacts& facts) {
  for (const char* vendorKey : {"sys_vendor", "board_vendor", "bios_vendor"}) {
    if (startsWithAny(dmiValue(facts, vendorKey), kVirtualFirmwareVendors)) {
      return true;
    }
  }
  return startsWithAny(dmiValue(facts, "product_name"), kVirtualProducts);
}

// Joins the vendor and product with a space, skipping an empty one, so "QEMU" and "Standard PC"
// give "QEMU Standard PC". The BIOS vendor stands in only when both are empty.
std::string firmwareText(const MachineFacts& facts) {
  std::string text;
  for (const char* key : {"sys_vendor", "product_name"}) {
    const std::string value = dmiValue(facts, key);
    if (!value.empty()) {
      text.append(text.empty() ? "" : " ").append(value);
    }
  }
  return text.empty() ? dmiValue(facts, "bios_vendor") : text;
}

// Empty when no listed vendor is present, which the caller takes as no signal. Three devices of
// vendor 0x1af4 give "PCI devices of a virtual machine: Red Hat virtio (1af4) x3".
std::string pciEvidence(const MachineFacts& facts) {
  std::string devices;
  for (const auto& vendor : kVirtualPciVendors) {
    const auto it = facts.pciVendors.find(vendor.id);
    if (it == facts.pciVendors.end()) {
      continue;
    }
    devices.append(devices.empty() ? "" : ", ")
        .append(vendor.name)
        .append(" (")
        .append(formatHex(vendor.id, 4, HexCase::lower))
        .append(") x")
        .append(std::to_string(it->second));
  }
  return devices.empty() ? devices : "PCI devices of a virtual machine: " + devices;
}

bool isWslKernel(std::string_view release) {
  const std::string lower = asciiLower(release);
  return lower.find("microsoft") != std::string::npos && lower.find("wsl") != std::string::npos;
}

}  // namespace

std::string_view verdictName(Verdict verdict) {
  // Without a default case, compilers can warn when a new verdict has no name here.
  switch (verdict) {
    case Verdict::none:
      return "none";
    case Verdict::suspected:
      return "suspected";
    case Verdict::detected:
      return "detected";
    case Verdict::unknown:
      return "unknown";
  }
  return "unknown";
}

// Looks at every signal instead of stopping at the first strong one, so the evidence is complete.
// `strong` only ever goes from false to true; a later weak signal cannot lower the verdict.
EnvironmentSection judgeVirtualMachine(const MachineFacts& facts) {
  EnvironmentSection section;
  bool strong = false;
  if (firmwareIsVirtual(facts)) {
    section.evidence.push_back("The firmware names a virtual machine: " + firmwareText(facts));
    strong = true;
  }
  if (const std::string pci = pciEvidence(facts); !pci.empty()) {
    section.evidence.push_back(pci);
    strong = true;
  }
  // Xen's control domain also runs on the hypervisor but manages the physical machine, so it does
  // not count as a guest.
  if (facts.hypervisorType == "xen" && !facts.xenControlDomain) {
    section.evidence.emplace_back("The kernel runs as a guest of the Xen hypervisor");
    strong = true;
  }
  if (isWslKernel(facts.kernelRelease)) {
    section.evidence.push_back("The kernel is the Windows Subsystem for Linux's: " +
                               facts.kernelRelease);
    strong = true;
  }
  // The bit alone is a weak signal, because a real PC can show it too. With no other evidence,
  // "Microsoft Hv" gives suspected, while "KVMKVMKVM" outside a control domain gives detected.
  if (facts.processor.hypervisorBit) {
    const std::string& signature = facts.processor.signature;
    section.evidence.push_back(
        "The processor reports a hypervisor" +
        (signature.empty() ? std::string() : ": " + signature) +
        (facts.xenControlDomain ? " (the kernel is Xen's control domain)" : ""));
    // Signatures are compared whole and with case, so one that still carried padding NULs would
    // not match.
    strong = strong || (!facts.xenControlDomain &&
                        std::find(kGuestOnlySignatures.begin(), kGuestOnlySignatures.end(),
                                  signature) != kGuestOnlySignatures.end());
  }
  // These are programs running a virtual machine on this computer, not signs that the agent is
  // inside one; they still make the verdict detected.
  for (const auto& client : facts.hypervisorClients) {
    section.evidence.push_back(client.program + " (pid " + std::to_string(client.processId) +
                               ") runs a virtual machine (" + client.device + ")");
    strong = true;
  }
  // A module in use adds evidence but leaves `strong` alone, so by itself it gives only suspected.
  for (const auto& [module, users] : facts.hypervisorModulesInUse) {
    section.evidence.push_back("The hypervisor module " + module + " is in use (" +
                               std::to_string(users) + ")");
  }
  if (!section.evidence.empty()) {
    section.verdict = strong ? Verdict::detected : Verdict::suspected;
  }
  return section;
}

EnvironmentSection judgeDisplays(const DisplayFacts& facts) {
  if (facts.unreadable) {
    return {.verdict = Verdict::unknown, .evidence = {*facts.unreadable}};
  }
  EnvironmentSection section;
  bool anyVirtual = false;
  for (const auto& connector : facts.connected) {
    // These connector types serve internal panels; other types that are not virtual are described
    // as external.
    const bool builtIn =
        connector.type == "eDP" || connector.type == "LVDS" || connector.type == "DSI";
    const bool isVirtual = connector.virtualCard || connector.type == "Virtual";
    anyVirtual = anyVirtual || isVirtual;
    std::string text = connector.name + ": ";
    if (isVirtual) {
      text.append("virtual");
      if (!connector.virtualCardReason.empty()) {
        text.append(" (").append(connector.virtualCardReason).append(")");
      }
    } else {
      text.append(builtIn ? "built-in" : "external");
    }
    section.evidence.push_back(std::move(text));
  }
  // Evidence does not imply a verdict here, since each display gets a sentence. A lone "eDP-1:
  // built-in" stays none, as does a single external monitor; two displays, or one virtual one,
  // give suspected.
  if (facts.connected.size() > 1 || anyVirtual) {
    section.verdict = Verdict::suspected;
  }
  return section;
}

EnvironmentSection judgeRemoteAccess(const RemoteAccessFacts& facts) {
  EnvironmentSection section;
  if (facts.unreadable) {
    return {.verdict = Verdict::unknown, .evidence = {*facts.unreadable}};
  }
  for (const auto& connection : facts.inbound) {
    // A connection without a program name still counts and gets a general wording in place of name
    // and pid.
    const std::string holder =
        connection.program.empty()
            ? std::string("A process of the candidate")
            : connection.program + " (pid " + std::to_string(connection.processId) + ")";
    section.evidence.push_back(holder + " accepted a connection from " + connection.peer +
                               " on port " + std::to_string(connection.localPort));
  }
  // One accepted connection is enough; there is no suspected level here.
  if (!section.evidence.empty()) {
    section.verdict = Verdict::detected;
  }
  return section;
}

EnvironmentSection judgeScreenCapture(const ScreenCaptureFacts& facts) {
  if (facts.unreadable) {
    return {.verdict = Verdict::unknown, .evidence = {*facts.unreadable}};
  }
  // The consumers' texts become the evidence unchanged, and a single one makes the verdict
  // detected.
  return {.verdict = facts.consumers.empty() ? Verdict::none : Verdict::detected,
          .evidence = facts.consumers};
}

EnvironmentSection judgeAgent(const std::vector<AgentFinding>& findings,
                              const std::vector<std::string>& containerMarkers) {
  EnvironmentSection section;
  bool evasion = false;
  for (const auto& finding : findings) {
    section.evidence.push_back(finding.text);
    evasion = evasion || finding.kind == AgentFinding::Kind::evasion;
  }
  for (const auto& marker : containerMarkers) {
    section.evidence.push_back("The agent runs in a container: " + marker);
  }
  // Only an evasion finding gives detected. Other findings, or a container marker alone, give
  // suspected.
  if (!section.evidence.empty()) {
    section.verdict = evasion ? Verdict::detected : Verdict::suspected;
  }
  return section;
}

}  // namespace proctor
