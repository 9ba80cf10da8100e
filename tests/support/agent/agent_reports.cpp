/*
 * Turns the agent's raw output lines into values a test can compare, and puts host queries to a
 * running agent. The parsing functions share no state: each call has its own simdjson parser and
 * copies the strings it returns. The asking functions are layered: askDevicesUntil repeats
 * askDevices, which calls ask, which sends a hostCommand line and finds the answer through
 * waitForReport, where parseAgentLine sorts the lines. Answers are located by index into the
 * agent's lines().
 */
#include "support/agent/agent_reports.h"

#include <simdjson.h>

#include <gtest/gtest.h>
#include <random>
#include <thread>

#include "support/policy/local_policy_service.h"
#include "support/pulse/pulse_daemon.h"
#include "support/test_time.h"

namespace proctor::testing {

namespace {

// The element returned points into the parser's document, so the caller owns the parser and must
// keep it alive, without parsing anything else, while it reads the payload.
simdjson::dom::element payloadOf(simdjson::dom::parser& parser, std::string_view raw) {
  simdjson::dom::element payload;
  if (parser.parse(raw.data(), raw.size())["data"]["payload"].get(payload) != simdjson::SUCCESS) {
    ADD_FAILURE() << "no payload in " << raw;
  }
  return payload;
}

// The two strings may be absent and then stay empty, but a missing or non-boolean flag fails the
// test.
ReportedDevice deviceFrom(simdjson::dom::element entry) {
  ReportedDevice device;
  std::string_view text;
  if (entry["unmanagedId"].get(text) == simdjson::SUCCESS) {
    device.unmanagedId = text;
  }
  if (entry["name"].get(text) == simdjson::SUCCESS) {
    device.name = text;
  }
  EXPECT_EQ(entry["isActive"].get(device.isActive), simdjson::SUCCESS);
  EXPECT_EQ(entry["isAuthorized"].get(device.isAuthorized), simdjson::SUCCESS);
  return device;
}

}  // namespace

std::optional<AgentLine> parseAgentLine(std::string_view raw) {
  simdjson::dom::parser parser;
  simdjson::dom::element element;
  std::string_view type;
  // Short-circuiting matters here: the type is looked up only when the whole line has parsed.
  if (parser.parse(raw.data(), raw.size()).get(element) != simdjson::SUCCESS ||
      element["type"].get(type) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  std::string_view text;
  if (type == "log.message") {
    if (element["data"]["message"].get(text) != simdjson::SUCCESS) {
      return std::nullopt;
    }
    // The view points into the local parser's memory, so the text is copied before the parser
    // goes.
    return AgentLine{"log", std::string(text)};
  }
  if (type != "app.message" || element["data"]["type"].get(text) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  return AgentLine{std::string(text), {}};
}

std::vector<ReportedDevice> reportedDevices(std::string_view raw) {
  simdjson::dom::parser parser;
  std::vector<ReportedDevice> devices;
  simdjson::dom::array entries;
  // A payload that is not an array gives an empty list.
  if (payloadOf(parser, raw).get(entries) == simdjson::SUCCESS) {
    for (simdjson::dom::element entry : entries) {
      devices.push_back(deviceFrom(entry));
    }
  }
  return devices;
}

ReportedDevice reportedDeviceStatus(std::string_view raw) {
  simdjson::dom::parser parser;
  return deviceFrom(payloadOf(parser, raw));
}

std::vector<ReportedProcess> reportedProcesses(std::string_view raw) {
  simdjson::dom::parser parser;
  std::vector<ReportedProcess> processes;
  simdjson::dom::array entries;
  if (payloadOf(parser, raw).get(entries) == simdjson::SUCCESS) {
    for (simdjson::dom::element entry : entries) {
      std::string_view name;
      std::string_view id;
      // Unlike a device's strings, both fields are required. A failed lookup fails the test but
      // still adds an entry, so the count matches the payload.
      EXPECT_EQ(entry["name"].get(name), simdjson::SUCCESS);
      EXPECT_EQ(entry["id"].get(id), simdjson::SUCCESS);
      processes.push_back({std::string(name), std::string(id)});
    }
  }
  return processes;
}

std::optional<ReportedDevice> findDevice(const std::vector<ReportedDevice>& devices,
                                         std::string_view unmanagedId) {
  for (const auto& device : devices) {
    if (device.unmanagedId == unmanagedId) {
      return device;
    }
  }
  return std::nullopt;
}

// Neither argument is escaped, so `payload` must already be valid JSON. For example,
// "kill-program" with "4242" gives
// {"type":"app.message","data":{"type":"kill-program","payload":4242}}; without a payload the key
// is left out altogether.
std::string hostCommand(std::string_view command, std::string_view payload) {
  std::string line = R"({"type":"app.message","data":{"type":")" + std::string(command) + "\"";
  if (!payload.empty()) {
    line += R"(,"payload":)" + std::string(payload);
  }
  return line + "}}";
}

std::optional<std::size_t> waitForReport(AgentProcess& agent,
                                         std::string_view type,
                                         std::size_t from,
                                         std::chrono::milliseconds timeout) {
  return agent.waitForLine(
      [&](std::string_view raw) {
        // Lines that do not parse are passed over rather than ending the wait.
        const auto line = parseAgentLine(raw);
        return line && line->kind == type;
      },
      timeout, from);
}

std::optional<std::string> ask(AgentProcess& agent,
                               std::string_view command,
                               std::string_view answerType,
                               std::chrono::milliseconds timeout) {
  // The mark is taken before sending, so a fast answer cannot be missed and an older line cannot
  // match. With 5 lines read so far, the search starts at index 5. The first line of the right
  // type counts, even if the agent was sending it unprompted.
  const std::size_t mark = agent.lines().size();
  agent.send(hostCommand(command));
  const auto answer = waitForReport(agent, answerType, mark, timeout);
  if (!answer) {
    return std::nullopt;
  }
  return agent.lines()[*answer];
}

std::optional<std::vector<ReportedDevice>> askDevices(AgentProcess& agent,
                                                      std::chrono::milliseconds timeout) {
  const auto answer = ask(agent, "request-available-devices", "available-devices", timeout);
  // None means no answer came; an answered but empty device list is returned as an empty vector.
  if (!answer) {
    return std::nullopt;
  }
  return reportedDevices(*answer);
}

std::optional<std::vector<ReportedDevice>> askDevicesUntil(
    AgentProcess& agent,
    const std::function<bool(const std::vector<ReportedDevice>&)>& done,
    std::chrono::milliseconds timeout) {
  const auto deadline = deadlineAfter(timeout);
  std::optional<std::vector<ReportedDevice>> devices;
  for (;;) {
    auto answer = askDevices(agent);
    if (!answer) {
      // Falls back to the previous round's list, which is none only if the first query went
      // unanswered.
      return devices;
    }
    devices = std::move(answer);
    // On a timeout the last list is returned although `done` does not hold for it, so callers must
    // check the contents themselves. The deadline is looked at only after an answer, and each
    // query waits up to askDevices' own default.
    if (done(*devices) || std::chrono::steady_clock::now() > deadline) {
      return devices;
    }
    std::this_thread::sleep_for(50ms);
  }
}

bool answersQueries(AgentProcess& agent, std::chrono::milliseconds timeout) {
  // The second query is sent only after the first is answered, so the call can take up to twice
  // `timeout`.
  return ask(agent, "current-version", "current-version", timeout) &&
         ask(agent, "current-path", "current-path", timeout);
}

std::vector<std::string> agentEnvironment(const LocalPolicyService& service, PulseDaemon* daemon) {
  std::vector<std::string> environment;
  const auto add = [&](const std::string& key, const std::string& value) {
    environment.push_back(key);
    environment.back().append("=").append(value);
  };
  for (const auto& [key, value] : service.agentEnvironment()) {
    add(key, value);
  }
  // A daemon that is not running adds no entries, just like a null one.
  if (daemon != nullptr && daemon->running()) {
    for (const auto& [key, value] : daemon->environment()) {
      add(key, value);
    }
  }
  return environment;
}

std::string uniqueRuleName(std::string_view stem) {
  // Tests running in parallel processes share no counter, so the suffix of up to nine digits comes
  // from the system's random source.
  std::random_device random;
  return std::string(stem) + std::to_string(random() % 1000000000);
}

}  // namespace proctor::testing
