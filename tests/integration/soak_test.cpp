// A long run of the agent under a connected host: forbidden applications start and stop every
// second, a headset is plugged in and out every 2 seconds, and the host asks a query every
// second. After the first minute the agent's resident memory may grow by no more than 2 MB and
// its open file descriptors not at all; every "forbidden-program" report names the matching
// applications alive at its update, and every change of the default device is reported.
//
// PROCTOR_SOAK_SECONDS sets the length of the run (default 120, at least 90); the figures are
// printed and recorded as test properties.
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/agent/agent_fixture.h"
#include "support/pulse/test_devices.h"
#include "support/sleeping_child.h"

namespace proctor {
namespace {

using testing::AgentProcess;
using testing::kSpeakers;
using testing::kUsbHeadset;
using testing::kUsbSink;
using testing::ReportedProcess;
using testing::SleepingChild;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWarmUp = 60s;
// Memory and descriptors are compared as the highest reading of a window of this length just
// after the warm-up against the highest of the last one: a peak against a peak.
constexpr auto kWindow = 10s;
constexpr long kMaxGrowthKilobytes = 2L * 1024;
constexpr int kApplicationSlots = 3;
// The agent reads /proc between its "Update Activity" line and its report; the line may reach
// the test this much after it was written on a loaded machine.
constexpr auto kLineDelay = 250ms;
// A new default device is reported once its registry check is over, normally within a few
// tens of milliseconds; it may land this late after the next change has started.
constexpr auto kReportGrace = 2s;

std::chrono::seconds soakDuration() {
  const char* text = std::getenv("PROCTOR_SOAK_SECONDS");
  const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 120;
  return std::chrono::seconds(std::max(seconds, 90L));
}

// The matching applications alive from `begin` (when the change that made them started) to
// `end` (when the change that ended them was over).
struct ApplicationsState {
  std::set<ReportedProcess> alive;
  Clock::time_point begin;
  Clock::time_point end = Clock::time_point::max();
};

struct DefaultChange {
  Clock::time_point at;
  std::string device;
};

struct Reading {
  Clock::time_point at;
  long residentKilobytes;
  int descriptors;
};

// The highest readings within [from, from + kWindow).
std::pair<long, int> peakOf(const std::vector<Reading>& readings, Clock::time_point from) {
  long memory = 0;
  int descriptors = 0;
  for (const auto& reading : readings) {
    if (reading.at >= from && reading.at < from + kWindow) {
      memory = std::max(memory, reading.residentKilobytes);
      descriptors = std::max(descriptors, reading.descriptors);
    }
  }
  return {memory, descriptors};
}

std::string describe(const std::set<ReportedProcess>& processes) {
  std::string text = "{";
  for (const auto& process : processes) {
    text += " " + process.name + " (" + process.id + ")";
  }
  return text + " }";
}

class SoakTest : public testing::AgentFixture {
 protected:
  void startApplication(int slot) {
    const std::string name = m_rule + " Slot" + std::to_string(slot);
    m_applications[slot] = std::make_unique<SleepingChild>(name);
  }

  std::unique_ptr<SleepingChild> m_applications[kApplicationSlots];
};

TEST_F(SoakTest, AgentHoldsSteadyUnderChurn) {
  const auto duration = soakDuration();
  ASSERT_TRUE(speakersAsDefault());
  AgentProcess agent(agentOptions());
  ASSERT_TRUE(agent.waitForLog("Value=[{", 20s, 0, /*prefix=*/true));
  const std::size_t connectedAt = agent.lines().size();
  agent.send(testing::hostCommand("connected"));
  ASSERT_TRUE(testing::waitForReport(agent, "forbidden-program", connectedAt));

  std::mt19937 random(std::random_device{}());
  std::vector<ApplicationsState> states{{{}, Clock::now()}};
  std::vector<DefaultChange> defaultChanges;
  std::vector<Reading> readings;
  // The headset's module while it is plugged in (a plain value: gcc -O2 sees a maybe-uninitialized
  // read in an optional here).
  bool headsetPlugged = false;
  std::uint32_t headsetModule = 0;
  int queriesSent = 0;

  const auto start = Clock::now();
  for (int step = 0; Clock::now() - start < duration; ++step) {
    std::this_thread::sleep_until(start + std::chrono::seconds(step));
    // One application starts or stops.
    const int slot = static_cast<int>(random() % kApplicationSlots);
    ApplicationsState next{states.back().alive, Clock::now()};
    if (m_applications[slot]) {
      next.alive.erase({m_applications[slot]->executable().filename().string(),
                        std::to_string(m_applications[slot]->pid())});
      m_applications[slot].reset();
    } else {
      startApplication(slot);
      next.alive.insert({m_applications[slot]->executable().filename().string(),
                         std::to_string(m_applications[slot]->pid())});
    }
    states.back().end = Clock::now();
    states.push_back(std::move(next));

    // Every other second the headset comes or goes, and with it the default device.
    if (step % 2 == 0) {
      const auto at = Clock::now();
      if (headsetPlugged) {
        ASSERT_TRUE(m_daemon.unloadModule(headsetModule));
        headsetPlugged = false;
        defaultChanges.push_back({at, kSpeakers});
      } else {
        const auto module = m_daemon.loadNullSink(kUsbSink, kUsbHeadset);
        ASSERT_TRUE(module);
        headsetModule = *module;
        headsetPlugged = true;
        ASSERT_TRUE(m_daemon.setDefaultSink(kUsbSink));
        defaultChanges.push_back({at, kUsbSink});
      }
    }

    agent.send(
        testing::hostCommand(step % 2 == 0 ? "current-version" : "request-available-devices"));
    ++queriesSent;
    readings.push_back({Clock::now(), agent.residentKilobytes(), agent.openFileDescriptors()});
  }
  const auto churnEnd = Clock::now();
  // Lets the last update and the last registry check report.
  std::this_thread::sleep_for(kReportGrace);
  ASSERT_TRUE(testing::answersQueries(agent));
  ASSERT_TRUE(agent.isRunning()) << agent.standardError();

  const auto lines = agent.lines();
  const auto times = agent.lineTimes();
  ASSERT_GE(times.size(), lines.size());

  // Memory and descriptors.
  const auto [memoryAfterWarmUp, descriptorsAfterWarmUp] = peakOf(readings, start + kWarmUp);
  const auto [memoryAtEnd, descriptorsAtEnd] = peakOf(readings, churnEnd - kWindow);
  if (testing::kResidentMemoryIsMeaningful) {
    EXPECT_LE(memoryAtEnd - memoryAfterWarmUp, kMaxGrowthKilobytes)
        << "resident memory grew from " << memoryAfterWarmUp << " kB to " << memoryAtEnd << " kB";
  }
  EXPECT_LE(descriptorsAtEnd, descriptorsAfterWarmUp);

  // Every report of forbidden applications, against what was alive at its update.
  std::optional<std::size_t> updateStart;
  std::set<std::string> matchedNames;
  int reports = 0;
  int updates = 0;
  for (std::size_t i = connectedAt; i < lines.size(); ++i) {
    const auto line = testing::parseAgentLine(lines[i]);
    ASSERT_TRUE(line) << lines[i];
    if (line->kind == "log" && line->text == "Update Activity") {
      updateStart = i;
      matchedNames.clear();
      ++updates;
    } else if (line->kind == "log" && line->text.starts_with("App '")) {
      matchedNames.insert(line->text.substr(5, line->text.find("' matched rule") - 5));
    } else if (line->kind == "forbidden-program" && updateStart && times[i] > start) {
      ++reports;
      const auto reported = testing::reportedProcesses(lines[i]);
      const std::set<ReportedProcess> alive(reported.begin(), reported.end());
      EXPECT_EQ(alive.size(), reported.size()) << "an application reported twice: " << lines[i];
      std::set<std::string> names;
      for (const auto& process : reported) {
        names.insert(process.name);
      }
      EXPECT_EQ(names, matchedNames) << "the report differs from the matches logged before it";
      const auto scannedAfter = times[*updateStart] - kLineDelay;
      const bool seen = std::any_of(states.begin(), states.end(), [&](const auto& state) {
        return state.begin <= times[i] && state.end >= scannedAfter && state.alive == alive;
      });
      EXPECT_TRUE(seen) << "reported " << describe(alive)
                        << ", never alive at once during its update";
    }
  }
  EXPECT_GE(reports, static_cast<int>(duration / 10s) / 2) << "too few reports for the churn";

  // Every change of the default device, reported before the change after next.
  int statuses = 0;
  for (std::size_t change = 0; change < defaultChanges.size(); ++change) {
    const auto from = defaultChanges[change].at;
    const auto until = change + 1 < defaultChanges.size()
                           ? defaultChanges[change + 1].at + kReportGrace
                           : Clock::time_point::max();
    bool reported = false;
    for (std::size_t i = connectedAt; i < lines.size() && !reported; ++i) {
      if (times[i] < from || times[i] >= until) {
        continue;
      }
      const auto line = testing::parseAgentLine(lines[i]);
      reported =
          line && line->kind == "device-status" &&
          testing::reportedDeviceStatus(lines[i]).unmanagedId == defaultChanges[change].device;
    }
    EXPECT_TRUE(reported) << "change " << change << " to " << defaultChanges[change].device
                          << " was not reported";
  }
  for (std::size_t i = connectedAt; i < lines.size(); ++i) {
    const auto line = testing::parseAgentLine(lines[i]);
    statuses += line && line->kind == "device-status" ? 1 : 0;
  }

  // Every query answered.
  int answers = 0;
  for (std::size_t i = connectedAt; i < lines.size(); ++i) {
    const auto line = testing::parseAgentLine(lines[i]);
    answers += line && (line->kind == "current-version" || line->kind == "available-devices");
  }
  EXPECT_EQ(answers, queriesSent + 1);  // and the one of answersQueries

  const auto figures = std::vector<std::pair<std::string, std::string>>{
      {"seconds", std::to_string(duration.count())},
      {"residentKilobytesAfterWarmUp", std::to_string(memoryAfterWarmUp)},
      {"residentKilobytesAtEnd", std::to_string(memoryAtEnd)},
      {"descriptorsAfterWarmUp", std::to_string(descriptorsAfterWarmUp)},
      {"descriptorsAtEnd", std::to_string(descriptorsAtEnd)},
      {"applicationChanges", std::to_string(states.size() - 1)},
      {"updates", std::to_string(updates)},
      {"forbiddenProgramReports", std::to_string(reports)},
      {"defaultDeviceChanges", std::to_string(defaultChanges.size())},
      {"deviceStatusReports", std::to_string(statuses)},
      {"queriesAnswered", std::to_string(answers)},
      {"linesWritten", std::to_string(lines.size())},
  };
  for (const auto& [key, value] : figures) {
    RecordProperty(key, value);
    std::cout << "soak " << key << " = " << value << "\n";
  }
}

}  // namespace
}  // namespace proctor
