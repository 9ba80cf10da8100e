// Reading back what the agent wrote in end-to-end tests: its log lines, its reports and the
// answers to host queries.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/agent/agent_process.h"
#include "support/resident_memory.h"

namespace proctor::testing {

class LocalPolicyService;
class PulseDaemon;

// One line of the agent's standard output.
struct AgentLine {
  // "log" for a "log.message" line, else the application message's type ("device-status").
  std::string kind;
  // The log text; empty for an application message.
  std::string text;
};

// None when the line is not a JSON object of either envelope.
std::optional<AgentLine> parseAgentLine(std::string_view raw);

struct ReportedDevice {
  std::string unmanagedId;
  std::string name;
  bool isActive = false;
  bool isAuthorized = false;
};

struct ReportedProcess {
  std::string name;
  std::string id;
  friend bool operator==(const ReportedProcess&, const ReportedProcess&) = default;
  friend auto operator<=>(const ReportedProcess&, const ReportedProcess&) = default;
};

// The payload of an "available-devices" line.
std::vector<ReportedDevice> reportedDevices(std::string_view raw);
// The payload of a "device-status" line.
ReportedDevice reportedDeviceStatus(std::string_view raw);
// The payload of a "forbidden-program" line.
std::vector<ReportedProcess> reportedProcesses(std::string_view raw);
// The device named `unmanagedId` in `devices`, if listed.
std::optional<ReportedDevice> findDevice(const std::vector<ReportedDevice>& devices,
                                         std::string_view unmanagedId);

// {"type":"app.message","data":{"type":command}} with `payload` as the raw JSON of the
// payload, when given.
std::string hostCommand(std::string_view command, std::string_view payload = {});

// The index of the next application message of `type` from line `from` on.
std::optional<std::size_t> waitForReport(AgentProcess& agent,
                                         std::string_view type,
                                         std::size_t from,
                                         std::chrono::milliseconds timeout = 10s);
// Sends `command` and returns the first `answerType` line after it, or none on timeout.
std::optional<std::string> ask(AgentProcess& agent,
                               std::string_view command,
                               std::string_view answerType,
                               std::chrono::milliseconds timeout = 10s);
// "request-available-devices", answered: the devices listed, or none when no answer came.
std::optional<std::vector<ReportedDevice>> askDevices(AgentProcess& agent,
                                                      std::chrono::milliseconds timeout = 10s);
// Asks for the device list until `done` holds for it, since a device-list change is logged
// just before the list the host is answered from changes. The last list answered, or none when
// no answer came at all.
std::optional<std::vector<ReportedDevice>> askDevicesUntil(
    AgentProcess& agent,
    const std::function<bool(const std::vector<ReportedDevice>&)>& done,
    std::chrono::milliseconds timeout = 20s);
// Whether "current-version" and "current-path" are both answered within `timeout` each.
bool answersQueries(AgentProcess& agent, std::chrono::milliseconds timeout = 10s);

// The agent's environment entries that reach `service` (its settings and CA) and, when given
// and running, `daemon`.
std::vector<std::string> agentEnvironment(const LocalPolicyService& service,
                                          PulseDaemon* daemon = nullptr);

// A rule name no other test forbids: every process of the machine counts as the user's when
// tests run as root, and tests run in parallel.
std::string uniqueRuleName(std::string_view stem);

}  // namespace proctor::testing
