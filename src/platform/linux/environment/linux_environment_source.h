// The environment's facts on Linux: firmware and devices from sysfs, the kernel from /proc, the
// graphics cards' connectors, inbound connections from the kernel's socket diagnostics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "platform/environment_facts.h"

namespace proctor {

// The directories the facts are read under; tests point them at fixture trees.
struct EnvironmentRoots {
  // Holds the container markers (/.dockerenv, /run/...).
  std::string root = "/";
  std::string sys = "/sys";
  std::string proc = "/proc";
};

// What the agent knows of the desktop session it was started in.
enum class SessionKind { wayland, x11, none };

// The session kind from the environment the agent was started with.
SessionKind sessionKindFromEnvironment();

// Not thread-safe: one caller at a time, as the environment monitor's worker.
class LinuxEnvironmentSource final : public EnvironmentSource {
 public:
  // `processor` must outlive the source. Inbound connections count only for sockets of
  // `candidateUid`, the agent's own user.
  LinuxEnvironmentSource(EnvironmentRoots roots,
                         const ProcessorIdentity& processor,
                         SessionKind session,
                         uid_t candidateUid);

  MachineFacts machine() override;
  DisplayFacts displays() override;
  RemoteAccessFacts remoteAccess() override;
  ScreenCaptureFacts screenCapture() override;

 private:
  // The candidate's processes that hold a hypervisor's device; each process is looked at once
  // in its life, known again by its /proc directory's inode under the same id.
  std::vector<HypervisorClient> hypervisorClients();
  std::map<std::string, int> hypervisorModulesInUse() const;

  struct LookedAt {
    ino_t directoryInode = 0;
    std::optional<HypervisorClient> client;
  };

  const EnvironmentRoots m_roots;
  const ProcessorIdentity& m_processor;
  const SessionKind m_session;
  const uid_t m_candidateUid;
  // The worker's own, from one call to the next.
  std::unordered_map<std::int32_t, LookedAt> m_lookedAt;
};

}  // namespace proctor
