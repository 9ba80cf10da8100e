// The file-based environment signals over fixture trees of typical machines, judged as the
// monitor judges them.
#include "platform/linux/environment/linux_environment_source.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "environment/environment_status.h"
#include "platform/fake/fake_environment_source.h"
#include "platform/linux/environment/cpuid_processor_identity.h"
#include "support/child_program.h"
#include "support/test_time.h"

namespace proctor {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::Field;
using ::testing::Not;

// One fixture and what is expected of it. The defaults let an entry name only what matters for it;
// the virtual machine's verdict is set by each entry.
struct Machine {
  // Shown in failures, and also compared in the test body to give the DisplayLink machine its
  // driver link, so that name must change in both places.
  std::string name = {};
  // Files under the fixture's root, sys and proc trees, as "sys/class/dmi/id/sys_vendor".
  std::map<std::string, std::string> files = {};
  // Whether the processor reports a hypervisor, then the name it gives. With {true, ""} the
  // evidence sentence ends without a name.
  ProcessorHypervisor processor = {};
  Verdict virtualMachine = {};
  // Compared in order, as are the other evidence lists: firmware or kernel first, then PCI
  // devices, then the processor.
  std::vector<std::string> virtualMachineEvidence = {};
  Verdict agent = Verdict::none;
  std::vector<std::string> agentEvidence = {};
  // Stays none without evidence for a machine that lists no connectors, because the test creates
  // an empty sys/class/drm for it.
  Verdict displays = Verdict::none;
  std::vector<std::string> displayEvidence = {};
};

// Two screens come out of this: the connected HDMI and eDP connectors. The disconnected DP and the
// writeback connector, which is no screen although its status says connected, must be left out,
// and so must the entries without a status. HDMI-A-1 is expected before eDP-1, the byte order of
// the directory names, where capitals come first.
const std::map<std::string, std::string> kLaptopDisplays = {
    {"sys/class/drm/card0/dev", "226:0"},
    {"sys/class/drm/card0-eDP-1/status", "connected\n"},
    {"sys/class/drm/card0-HDMI-A-1/status", "connected\n"},
    {"sys/class/drm/card0-DP-1/status", "disconnected\n"},
    {"sys/class/drm/card0-Writeback-1/status", "connected\n"},
    {"sys/class/drm/renderD128/dev", "226:128"},
};

// An insert does not overwrite: if both maps hold a path, the contents from the first one stay.
std::map<std::string, std::string> with(std::map<std::string, std::string> files,
                                        const std::map<std::string, std::string>& more) {
  files.insert(more.begin(), more.end());
  return files;
}

// The kernel ends such values with a newline, so the fixtures do too; the evidence is expected
// without it, on one line.
std::map<std::string, std::string> dmi(const std::string& vendor, const std::string& product) {
  return {{"sys/class/dmi/id/sys_vendor", vendor + "\n"},
          {"sys/class/dmi/id/product_name", product + "\n"}};
}

// A module's use count includes the modules that depend on it, so its holders are subtracted.
// Beside the exam, kvm has 1 use and 1 holder, which leaves 0, while kvm_intel has 2 uses and no
// holder, so 2 is reported. An installed VirtualBox has 2 uses and 2 holders, which leaves 0 and
// the verdict none. PCI devices are counted by vendor, the more frequent first: two of 1af4 come
// before one of 1234, although 1234 sits in the lowest slot.
const std::vector<Machine> kMachines = {
    {.name = "laptop with its panel and an HDMI screen",
     .files =
         with(dmi("LENOVO", "20XW0026GE"),
              with(kLaptopDisplays, {{"sys/bus/pci/devices/0000:00:02.0/vendor", "0x8086\n"}})),
     .virtualMachine = Verdict::none,
     .displays = Verdict::suspected,
     .displayEvidence = {"HDMI-A-1: external", "eDP-1: built-in"}},
    {.name = "QEMU",
     .files = with(dmi("QEMU", "Standard PC (Q35 + ICH9, 2009)"),
                   {{"sys/bus/pci/devices/0000:00:01.0/vendor", "0x1234\n"},
                    {"sys/bus/pci/devices/0000:00:02.0/vendor", "0x1af4\n"},
                    {"sys/bus/pci/devices/0000:00:03.0/vendor", "0x1af4\n"},
                    {"sys/class/drm/card0-Virtual-1/status", "connected\n"}}),
     .processor = {true, "KVMKVMKVM"},
     .virtualMachine = Verdict::detected,
     .virtualMachineEvidence = {"The firmware names a virtual machine: QEMU Standard PC (Q35 + "
                                "ICH9, 2009)",
                                "PCI devices of a virtual machine: Red Hat virtio (1af4) x2, "
                                "QEMU (1234) x1",
                                "The processor reports a hypervisor: KVMKVMKVM"},
     .displays = Verdict::suspected,
     .displayEvidence = {"Virtual-1: virtual"}},
    {.name = "VirtualBox",
     .files = with(dmi("innotek GmbH", "VirtualBox"),
                   {{"sys/bus/pci/devices/0000:00:04.0/vendor", "0x80ee\n"}}),
     .processor = {true, "KVMKVMKVM"},
     .virtualMachine = Verdict::detected,
     .virtualMachineEvidence = {"The firmware names a virtual machine: innotek GmbH VirtualBox",
                                "PCI devices of a virtual machine: VirtualBox (80ee) x1",
                                "The processor reports a hypervisor: KVMKVMKVM"}},
    {.name = "VMware",
     .files = with(dmi("VMware, Inc.", "VMware Virtual Platform"),
                   {{"sys/bus/pci/devices/0000:00:0f.0/vendor", "0x15ad\n"}}),
     .processor = {true, "VMwareVMware"},
     .virtualMachine = Verdict::detected,
     .virtualMachineEvidence = {"The firmware names a virtual machine: VMware, Inc. VMware "
                                "Virtual Platform",
                                "PCI devices of a virtual machine: VMware (15ad) x1",
                                "The processor reports a hypervisor: VMwareVMware"}},
    {.name = "Hyper-V",
     .files = dmi("Microsoft Corporation", "Virtual Machine"),
     .processor = {true, "Microsoft Hv"},
     .virtualMachine = Verdict::detected,
     .virtualMachineEvidence = {"The firmware names a virtual machine: Microsoft Corporation "
                                "Virtual Machine",
                                "The processor reports a hypervisor: Microsoft Hv"}},
    {.name = "a Surface laptop: Microsoft's hardware, with Windows' virtualisation beneath",
     .files = dmi("Microsoft Corporation", "Surface Laptop 5"),
     .processor = {true, "Microsoft Hv"},
     .virtualMachine = Verdict::suspected,
     .virtualMachineEvidence = {"The processor reports a hypervisor: Microsoft Hv"}},
    {.name = "WSL",
     .files = {{"proc/sys/kernel/osrelease", "5.15.90.1-microsoft-standard-WSL2\n"}},
     .processor = {true, "Microsoft Hv"},
     .virtualMachine = Verdict::detected,
     .virtualMachineEvidence = {"The kernel is the Windows Subsystem for Linux's: "
                                "5.15.90.1-microsoft-standard-WSL2",
                                "The processor reports a hypervisor: Microsoft Hv"}},
    {.name = "Xen guest",
     .files = {{"sys/hypervisor/type", "xen\n"}},
     .processor = {true, "XenVMMXenVMM"},
     .virtualMachine = Verdict::detected,
     .virtualMachineEvidence = {"The kernel runs as a guest of the Xen hypervisor",
                                "The processor reports a hypervisor: XenVMMXenVMM"}},
    {.name = "Xen's control domain on real hardware",
     .files = {{"sys/hypervisor/type", "xen\n"}, {"proc/xen/capabilities", "control_d\n"}},
     .processor = {true, "XenVMMXenVMM"},
     .virtualMachine = Verdict::suspected,
     .virtualMachineEvidence = {"The processor reports a hypervisor: XenVMMXenVMM (the kernel "
                                "is Xen's control domain)"}},
    {.name = "a container on a real PC",
     .files = {{"root/.dockerenv", ""}, {"root/run/systemd/container", "podman\n"}},
     .virtualMachine = Verdict::none,
     .agent = Verdict::suspected,
     .agentEvidence = {"The agent runs in a container: /.dockerenv",
                       "The agent runs in a container: /run/systemd/container: podman"}},
    {.name = "bare desktop",
     .files = with(dmi("Dell Inc.", "OptiPlex 7090"),
                   {{"sys/class/drm/card0-DP-1/status", "connected\n"},
                    {"sys/class/drm/card0-DP-2/status", "disconnected\n"}}),
     .virtualMachine = Verdict::none,
     .displayEvidence = {"DP-1: external"}},
    {.name = "a real PC with only the hypervisor bit",
     .files = dmi("ASUS", "System Product Name"),
     .processor = {true, ""},
     .virtualMachine = Verdict::suspected,
     .virtualMachineEvidence = {"The processor reports a hypervisor"}},
    {.name = "a virtual machine running beside the exam, its processes out of sight",
     .files = {{"sys/module/kvm/refcnt", "1\n"},
               {"sys/module/kvm/holders/kvm_intel", ""},
               {"sys/module/kvm_intel/refcnt", "2\n"}},
     .virtualMachine = Verdict::suspected,
     .virtualMachineEvidence = {"The hypervisor module kvm_intel is in use (2)"}},
    {.name = "VirtualBox installed, no virtual machine running",
     .files = {{"sys/module/vboxdrv/refcnt", "2\n"},
               {"sys/module/vboxdrv/holders/vboxnetadp", ""},
               {"sys/module/vboxdrv/holders/vboxnetflt", ""}},
     .virtualMachine = Verdict::none},
    {.name = "a DisplayLink adapter's screen",
     .files = {{"sys/class/drm/card1-DVI-I-1/status", "connected\n"},
               {"sys/class/drm/card0-eDP-1/status", "connected\n"}},
     .virtualMachine = Verdict::none,
     .displays = Verdict::suspected,
     .displayEvidence = {"eDP-1: built-in", "DVI-I-1: virtual (evdi)"}},
};

// Each machine gets a fresh tree, so no file of one can count for the next. The same source then
// answers for the machine and its displays, and the judging functions turn those facts into the
// verdicts compared here.
TEST(LinuxEnvironmentSourceTest, JudgesEachMachineFromItsFiles) {
  for (const auto& machine : kMachines) {
    SCOPED_TRACE(machine.name);
    testing::TemporaryDirectory tree;
    for (const auto& [path, contents] : machine.files) {
      tree.write(path, contents);
    }
    // Without this directory the displays would be judged unknown instead of none, as the next
    // test shows.
    std::filesystem::create_directories(tree.path() / "sys/class/drm");
    // The map of files can only describe regular files, but a driver is told by a symbolic link,
    // so this one is made by hand.
    if (machine.name == "a DisplayLink adapter's screen") {
      std::filesystem::create_directories(tree.path() / "sys/class/drm/card1/device");
      // The link dangles: four levels up from card1/device is sys, and the fixture has no
      // bus/platform/drivers/evdi there. The text of the link alone must tell the driver.
      std::filesystem::create_symlink("../../../../bus/platform/drivers/evdi",
                                      tree.path() / "sys/class/drm/card1/device/driver");
    }
    FakeProcessorIdentity processor(machine.processor);
    // All three roots lie in the fixture. Its proc tree holds no process directories, so no
    // running program of the test machine can show up as a hypervisor's client.
    LinuxEnvironmentSource source(
        {.root = tree.path() / "root", .sys = tree.path() / "sys", .proc = tree.path() / "proc"},
        processor, SessionKind::x11, 4242);
    const MachineFacts facts = source.machine();
    const EnvironmentSection virtualMachine = judgeVirtualMachine(facts);
    // A firmware, kernel or Xen guest sign gives detected. The processor's report alone gives only
    // suspected, because real hardware can show it too: the Surface has the same "Microsoft Hv" as
    // the Hyper-V guest, but its product name is not "Virtual Machine".
    EXPECT_EQ(virtualMachine.verdict, machine.virtualMachine);
    EXPECT_THAT(virtualMachine.evidence, ElementsAreArray(machine.virtualMachineEvidence));
    // The first argument is left empty, so only the container markers can decide. The container
    // entry expects suspected here and still none for the virtual machine: the two judgements are
    // separate.
    const EnvironmentSection agent = judgeAgent({}, facts.containerMarkers);
    EXPECT_EQ(agent.verdict, machine.agent);
    EXPECT_THAT(agent.evidence, ElementsAreArray(machine.agentEvidence));
    const DisplayFacts displayFacts = source.displays();
    const EnvironmentSection displays = judgeDisplays(displayFacts);
    // One external screen, as on the bare desktop, gives none. A second connected screen gives
    // suspected, and so does a single virtual one, as on QEMU.
    EXPECT_EQ(displays.verdict, machine.displays);
    EXPECT_THAT(displays.evidence, ElementsAreArray(machine.displayEvidence));
  }
}

// Unknown must stay apart from none: a missing directory says nothing about the screens, whereas
// an empty one says there are none.
TEST(LinuxEnvironmentSourceTest, WhatCannotBeSeenIsUnknownWithTheReason) {
  testing::TemporaryDirectory tree;
  FakeProcessorIdentity processor({});
  // The tree is empty, so sys/class/drm does not exist below it.
  LinuxEnvironmentSource x11({.root = tree.path(), .sys = tree.path() / "sys", .proc = "/proc"},
                             processor, SessionKind::x11, 4242);
  const EnvironmentSection displays = judgeDisplays(x11.displays());
  EXPECT_EQ(displays.verdict, Verdict::unknown);
  EXPECT_THAT(displays.evidence,
              ElementsAreArray({"The graphics cards cannot be seen: " +
                                (tree.path() / "sys").string() + "/class/drm/ cannot be read"}));
  // No fixture could change this answer: under X11 any client may read the screen, so there is no
  // trace to look for.
  const EnvironmentSection capture = judgeScreenCapture(x11.screenCapture());
  EXPECT_EQ(capture.verdict, Verdict::unknown);
  EXPECT_THAT(capture.evidence,
              ElementsAreArray({"X11 session: programs can capture the screen without a trace"}));
}

// The machine the tests run on: whatever it is, every section has a verdict and each verdict but
// "none" its evidence, and the judgement is the same twice.
TEST(LinuxEnvironmentSourceTest, TheRealMachineIsJudgedWithItsEvidence) {
  CpuidProcessorIdentity processor;
  // With the default paths the source reads the real machine.
  LinuxEnvironmentSource source({}, processor, SessionKind::x11, ::getuid());
  // Other tests may start or end a virtual machine's stand-in meanwhile: only the machine's
  // own facts are compared.
  const auto inside = [&] {
    // Each call reads the machine again, so the comparison below sets two separate readings side
    // by side.
    MachineFacts facts = source.machine();
    facts.hypervisorClients.clear();
    return facts;
  };
  const MachineFacts facts = inside();
  const EnvironmentSection section = judgeVirtualMachine(facts);
  // Compares two booleans, so it fails both for a verdict without evidence and for evidence under
  // the verdict none.
  EXPECT_EQ(section.verdict == Verdict::none, section.evidence.empty());
  EXPECT_EQ(judgeVirtualMachine(inside()), section);
  EXPECT_EQ(facts.processor, processor.hypervisor());
  // Recorded and printed because the result depends on the machine: the test's report then shows
  // what was found and why.
  RecordProperty("virtualMachine", std::string(verdictName(section.verdict)));
  for (const auto& sentence : section.evidence) {
    std::cout << "virtual machine: " << sentence << "\n";
  }
}

// A real process of the candidate that holds a hypervisor's device (an empty file in its own
// mount namespace's /dev: the link text is what counts), found, then gone once it ends.
TEST(LinuxEnvironmentSourceTest, NamesTheProcessThatHoldsAHypervisorDevice) {
  // Tries the same namespaces first, so that a system which forbids them skips the test instead of
  // failing it.
  if (std::system("unshare --user --map-root-user --mount true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "unshare cannot make a user and mount namespace on this machine";
  }
  // Each exec replaces the program but keeps the process, so the pid echoed by the shell is later
  // that of sleep, with descriptor 3 still open. No PID namespace is made, so the number is also
  // valid out here. The echo comes after the device is opened, so a printed line means it is held.
  FILE* holder = ::popen(
      "exec unshare --user --map-root-user --mount sh -c 'mount -t tmpfs none /dev && "
      ": > /dev/kvm && exec 3</dev/kvm && echo $$ && exec sleep 600'",
      "r");
  ASSERT_NE(holder, nullptr);
  char line[32] = {};
  // Blocks until the shell has printed its pid. If an earlier step of the chain failed, the output
  // ends and this gives null.
  ASSERT_NE(std::fgets(line, sizeof(line), holder), nullptr);
  const int pid = std::atoi(line);
  const auto comm = [&] {
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    return name;
  };
  // Just after the echo the process is still called sh. The first reading has to wait for the
  // exec, since the expected entry names sleep.
  ASSERT_TRUE(testing::waitUntil([&] { return comm() == "sleep"; }, std::chrono::seconds(10)));
  FakeProcessorIdentity processor({});
  // One source serves all three readings below, so that the later ones also test what it remembers
  // from the first.
  LinuxEnvironmentSource source({}, processor, SessionKind::x11, ::getuid());
  // The device is the path as the holder's descriptor link shows it, although the file lies in
  // another mount namespace and is no real device.
  const HypervisorClient expected{.processId = pid, .program = "sleep", .device = "/dev/kvm"};
  // Other programs on the machine may hold such a device too, so only this entry is looked for.
  EXPECT_THAT(source.machine().hypervisorClients, Contains(expected));
  // Known again without a look at its descriptors.
  EXPECT_THAT(source.machine().hypervisorClients, Contains(expected));
  ::kill(pid, SIGKILL);
  ::pclose(holder);
  // The kill comes before pclose, which would otherwise wait for the 600 second sleep. Since
  // pclose also reaps the process, its entry in /proc is gone by now, and a remembered client must
  // be dropped.
  EXPECT_THAT(source.machine().hypervisorClients,
              Not(Contains(Field(&HypervisorClient::processId, pid))));
}

}  // namespace
}  // namespace proctor
