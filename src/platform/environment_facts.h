// What the machine shows of the environment an exam runs in: the raw facts, read where the
// system keeps them. The environment monitor judges them; nothing here decides anything.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace proctor {

// What the processor says of a hypervisor beneath it.
struct ProcessorHypervisor {
  // CPUID leaf 1, ECX bit 31.
  bool hypervisorBit = false;
  // The 12-byte vendor signature of leaf 0x40000000, trailing blanks and NULs removed; empty
  // without the bit.
  std::string signature = {};

  friend bool operator==(const ProcessorHypervisor&, const ProcessorHypervisor&) = default;
};

// The processor instruction behind an interface: tests choose what it answers.
class ProcessorIdentity {
 public:
  virtual ~ProcessorIdentity() = default;
  virtual ProcessorHypervisor hypervisor() const = 0;
};

// A process of the candidate that holds a hypervisor's device open: it runs a virtual machine.
struct HypervisorClient {
  std::int32_t processId = 0;
  std::string program = {};
  // "/dev/kvm", "/dev/vboxdrv", "/dev/vboxdrvu", "/dev/vmmon".
  std::string device = {};

  friend bool operator==(const HypervisorClient&, const HypervisorClient&) = default;
};

// The machine's firmware, devices and kernel, as far as they tell of a virtual machine or a
// container.
struct MachineFacts {
  // The firmware's DMI strings present, by file name: sys_vendor, product_name, board_vendor,
  // bios_vendor. Empty where the machine has no DMI table (or it cannot be read).
  std::map<std::string, std::string> dmi = {};
  ProcessorHypervisor processor = {};
  // /sys/hypervisor/type ("xen"), empty when absent.
  std::string hypervisorType = {};
  // The kernel runs as the Xen control domain, which has a hypervisor beneath it on real hardware.
  bool xenControlDomain = false;
  // How many PCI devices each vendor id has.
  std::map<std::uint16_t, int> pciVendors = {};
  // The kernel's release text (/proc/sys/kernel/osrelease).
  std::string kernelRelease = {};
  // The container marker files present (/.dockerenv, /run/.containerenv), and what
  // /run/systemd/container names, as "/run/systemd/container: lxc".
  std::vector<std::string> containerMarkers = {};
  // Virtual machines beside the exam: the candidate's processes that hold a hypervisor's device,
  // and the hypervisor modules in use with their use count (a hardened hypervisor's processes
  // cannot be read).
  std::vector<HypervisorClient> hypervisorClients = {};
  std::map<std::string, int> hypervisorModulesInUse = {};

  friend bool operator==(const MachineFacts&, const MachineFacts&) = default;
};

// One connected output of a graphics card.
struct DisplayConnector {
  // The connector's name without its card: "eDP-1", "HDMI-A-1".
  std::string name = {};
  // The connector's type: "eDP", "HDMI-A", "Virtual".
  std::string type = {};
  // The card is a virtual one (a virtual machine's, or a USB display adapter's driver).
  bool virtualCard = false;
  // What made the card virtual, for the evidence: "evdi", "PCI vendor 1af4".
  std::string virtualCardReason = {};

  friend bool operator==(const DisplayConnector&, const DisplayConnector&) = default;
};

struct DisplayFacts {
  // Why the connectors cannot be seen (no DRM class in sysfs); absent when they were read.
  std::optional<std::string> unreadable = {};
  std::vector<DisplayConnector> connected = {};

  friend bool operator==(const DisplayFacts&, const DisplayFacts&) = default;
};

// A TCP connection that a process of the candidate accepted from another machine.
struct InboundConnection {
  std::int32_t processId = 0;
  // The holder's name (comm); empty when the holder could not be found.
  std::string program = {};
  std::uint16_t localPort = 0;
  // The peer's address as text, IPv4 addresses in dotted form.
  std::string peer = {};

  friend bool operator==(const InboundConnection&, const InboundConnection&) = default;
};

struct RemoteAccessFacts {
  // Why the connections cannot be seen; absent when they were read.
  std::optional<std::string> unreadable = {};
  std::vector<InboundConnection> inbound = {};

  friend bool operator==(const RemoteAccessFacts&, const RemoteAccessFacts&) = default;
};

struct ScreenCaptureFacts {
  // Why captures cannot be seen (an X11 session, no PipeWire); absent when they were looked at.
  std::optional<std::string> unreadable = {};
  // One sentence per consumer of a screen-cast stream.
  std::vector<std::string> consumers = {};

  friend bool operator==(const ScreenCaptureFacts&, const ScreenCaptureFacts&) = default;
};

// Something that keeps the agent from seeing the candidate's whole machine, found at start.
struct AgentFinding {
  enum class Kind {
    // A fact of the machine the agent runs on (its own container): the agent sees what the
    // machine shows it, which may be all there is.
    machine,
    // Done from the candidate's account: a namespace it made, a tracer, a preloaded library.
    evasion,
  };
  Kind kind = Kind::evasion;
  // One sentence: what was found and what the agent can no longer promise.
  std::string text = {};

  friend bool operator==(const AgentFinding&, const AgentFinding&) = default;
};

// Reads the facts. Each call reads afresh; called from the environment monitor's worker only.
class EnvironmentSource {
 public:
  virtual ~EnvironmentSource() = default;
  virtual MachineFacts machine() = 0;
  virtual DisplayFacts displays() = 0;
  virtual RemoteAccessFacts remoteAccess() = 0;
  virtual ScreenCaptureFacts screenCapture() = 0;
};

}  // namespace proctor
