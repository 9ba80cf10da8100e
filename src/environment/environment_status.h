// The environment report: for each way an exam can be taken around the agent, a verdict and the
// evidence behind it, in sentences an exam client can show a proctor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/environment_facts.h"

namespace proctor {

enum class Verdict {
  none,
  // Weak signals only: the exam client decides.
  suspected,
  // A strong signal.
  detected,
  // The agent cannot look; the evidence says why.
  unknown,
};

std::string_view verdictName(Verdict verdict);

struct EnvironmentSection {
  Verdict verdict = Verdict::none;
  std::vector<std::string> evidence = {};

  friend bool operator==(const EnvironmentSection&, const EnvironmentSection&) = default;
};

struct EnvironmentStatus {
  EnvironmentSection virtualMachine = {};
  EnvironmentSection remoteAccess = {};
  EnvironmentSection screenCapture = {};
  EnvironmentSection displays = {};
  // Connected displays; 0 also where they cannot be seen.
  int displayCount = 0;
  EnvironmentSection agent = {};

  friend bool operator==(const EnvironmentStatus&, const EnvironmentStatus&) = default;
};

// The judgements, one per section, from the facts alone.
EnvironmentSection judgeVirtualMachine(const MachineFacts& facts);
EnvironmentSection judgeDisplays(const DisplayFacts& facts);
EnvironmentSection judgeRemoteAccess(const RemoteAccessFacts& facts);
EnvironmentSection judgeScreenCapture(const ScreenCaptureFacts& facts);
// The self-checks' findings and the container the agent may run in, which is a fact of the
// machine rather than a virtual machine.
EnvironmentSection judgeAgent(const std::vector<AgentFinding>& findings,
                              const std::vector<std::string>& containerMarkers);

}  // namespace proctor
