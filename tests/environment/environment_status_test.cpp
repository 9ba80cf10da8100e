// The verdicts of the sections the fixture machines do not cover: the agent's findings, inbound
// connections and screen casts.
#include "environment/environment_status.h"

#include <gtest/gtest.h>

namespace proctor {
namespace {

TEST(EnvironmentStatusTest, JudgesFindingsConnectionsAndCaptures) {
  // `judged` holds a result rather than an input, because the rows call four different judging
  // functions. They all run while the table is built, before the loop starts.
  struct Case {
    std::string name;
    EnvironmentSection judged;
    EnvironmentSection expected;
  };
  // The kind decides the verdict: a machine finding alone gives suspected, while one evasion
  // finding among them raises the section to detected. The evidence keeps the texts of both, in
  // the order given.
  const AgentFinding container{AgentFinding::Kind::machine, "A container's PID namespace"};
  const AgentFinding preload{AgentFinding::Kind::evasion, "LD_PRELOAD loads libraries"};
  // An expected `{}` is a default section, without evidence. The row with only a port and a peer
  // leaves out process id and program, so its text falls back to "A process of the candidate". An
  // unreadable source must give unknown with its reason, never the same result as finding nothing.
  const Case cases[] = {
      {"nothing found of the agent", judgeAgent({}, {}), {}},
      {"the machine's own container is suspected",
       judgeAgent({container}, {"/.dockerenv"}),
       {Verdict::suspected,
        {"A container's PID namespace", "The agent runs in a container: /.dockerenv"}}},
      {"the candidate's doing is detected",
       judgeAgent({container, preload}, {}),
       {Verdict::detected, {"A container's PID namespace", "LD_PRELOAD loads libraries"}}},
      {"an accepted connection with its holder",
       judgeRemoteAccess(
           {.inbound =
                {{.processId = 77, .program = "x11vnc", .localPort = 5900, .peer = "198.18.0.2"}}}),
       {Verdict::detected, {"x11vnc (pid 77) accepted a connection from 198.18.0.2 on port 5900"}}},
      {"an accepted connection whose holder is out of sight",
       judgeRemoteAccess({.inbound = {{.localPort = 3389, .peer = "fe80::2"}}}),
       {Verdict::detected,
        {"A process of the candidate accepted a connection from fe80::2 on port 3389"}}},
      {"no connection", judgeRemoteAccess({}), {}},
      {"connections that cannot be seen",
       judgeRemoteAccess({.unreadable = "no socket diagnostics"}),
       {Verdict::unknown, {"no socket diagnostics"}}},
      {"a screen cast's consumer",
       judgeScreenCapture({.consumers = {"obs (pid 4242) receives the screen"}}),
       {Verdict::detected, {"obs (pid 4242) receives the screen"}}},
      {"no screen cast", judgeScreenCapture({}), {}},
      {"one display is none, whichever",
       judgeDisplays({.connected = {{.name = "HDMI-A-1", .type = "HDMI-A"}}}),
       {Verdict::none, {"HDMI-A-1: external"}}},
  };
  for (const auto& [name, judged, expected] : cases) {
    // Names the row in a failure; the EXPECT checks let the remaining rows run after one fails.
    SCOPED_TRACE(name);
    EXPECT_EQ(judged.verdict, expected.verdict);
    EXPECT_EQ(judged.evidence, expected.evidence);
  }
}

}  // namespace
}  // namespace proctor
