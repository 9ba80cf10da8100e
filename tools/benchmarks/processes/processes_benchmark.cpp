// How the process monitor's cost splits between reading /proc and matching the rules, and how
// matching grows with the number of rules.
#include <benchmark/benchmark.h>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/output.h"
#include "platform/fake/fake_http_client.h"
#include "platform/fake/fake_main_queue.h"
#include "platform/linux/proc_running_applications.h"
#include "policy/rules.h"
#include "processes/process_manager.h"
#include "processes/rule_matcher.h"

namespace proctor {
namespace {

constexpr std::size_t kApplicationCount = 2000;
constexpr std::uint32_t kSeed = 7;

using Syllables = std::vector<std::string_view>;

// Applications and rules are built from different syllables, so that only the rules planted
// from application names match and the number of matches stays the same for every list size.
const Syllables kApplicationSyllables = {"ka", "zen", "tor", "vi", "lo",  "mar", "qu", "rix",
                                         "pe", "dra", "son", "ti", "ção", "nã",  "lé", "ux"};
const Syllables kRuleSyllables = {"bel", "ou", "gre", "fa", "pro", "ma", "sy", "nex",
                                  "wu",  "hy", "ja",  "çõ", "bé",  "gü", "ny", "fo"};
constexpr std::size_t kPlantedRules = 20;

// One to three words of one to four syllables, some capitalised, some with a " (...)" suffix.
std::string generatedName(std::mt19937& random, const Syllables& syllables) {
  std::uniform_int_distribution<int> words(1, 3);
  std::uniform_int_distribution<int> count(1, 4);
  std::uniform_int_distribution<std::size_t> syllable(0, syllables.size() - 1);
  std::uniform_int_distribution<int> percent(0, 99);
  std::string name;
  for (int word = words(random); word > 0; --word) {
    if (!name.empty()) {
      name += ' ';
    }
    const std::size_t start = name.size();
    for (int remaining = count(random); remaining > 0; --remaining) {
      name += syllables[syllable(random)];
    }
    if (percent(random) < 50 && name[start] >= 'a' && name[start] <= 'z') {
      name[start] = static_cast<char>(name[start] - 'a' + 'A');
    }
  }
  if (percent(random) < 10) {
    name += " (Beta)";
  }
  return name;
}

std::vector<std::string> generatedApplications() {
  std::mt19937 random(kSeed);
  std::vector<std::string> names;
  for (std::size_t index = 0; index < kApplicationCount; ++index) {
    names.push_back(generatedName(random, kApplicationSyllables));
  }
  return names;
}

// `count` rules, the first kPlantedRules of them application names or their first words.
std::vector<Process> generatedRules(std::size_t count) {
  const auto applications = generatedApplications();
  std::mt19937 random(kSeed + 1);
  std::vector<Process> rules;
  rules.reserve(count);
  for (std::uint32_t index = 0; index < count; ++index) {
    std::string name;
    if (index < kPlantedRules) {
      const std::string& application = applications[index * 97 % applications.size()];
      name = index % 2 == 0 ? application : application.substr(0, application.find(' '));
    } else {
      name = generatedName(random, kRuleSyllables);
    }
    rules.push_back({index + 1, std::move(name), "Software"});
  }
  return rules;
}

void reportPerApplication(benchmark::State& state, std::size_t applications, std::size_t matches) {
  state.counters["per_application"] = benchmark::Counter(
      static_cast<double>(applications),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["matches"] = static_cast<double>(matches);
}

// Matching alone: 2,000 applications against a rules list whose keys were formed beforehand.
void BM_MatchApplications(benchmark::State& state) {
  const auto rules = generatedRules(static_cast<std::size_t>(state.range(0)));
  const auto applications = generatedApplications();
  const RuleMatcher matcher(rules);
  std::size_t matches = 0;
  for (auto _ : state) {
    matches = 0;
    for (const auto& name : applications) {
      matches += matcher.match(name).size();
    }
    benchmark::DoNotOptimize(matches);
  }
  reportPerApplication(state, applications.size(), matches);
}
BENCHMARK(BM_MatchApplications)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The plain loop over every rule, for comparison.
void BM_MatchApplicationsNaively(benchmark::State& state) {
  const auto rules = generatedRules(static_cast<std::size_t>(state.range(0)));
  const auto applications = generatedApplications();
  std::size_t matches = 0;
  for (auto _ : state) {
    matches = 0;
    for (const auto& name : applications) {
      matches += matchRulesNaively(name, rules).size();
    }
    benchmark::DoNotOptimize(matches);
  }
  reportPerApplication(state, applications.size(), matches);
}
BENCHMARK(BM_MatchApplicationsNaively)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

// Forming the keys and the automaton: once per rules list.
void BM_PrepareRules(benchmark::State& state) {
  const auto rules = generatedRules(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    RuleMatcher matcher(rules);
    benchmark::DoNotOptimize(matcher);
  }
}
BENCHMARK(BM_PrepareRules)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Reading this machine's /proc alone.
void BM_ProcScan(benchmark::State& state) {
  const ProcRunningApplications applications;
  std::size_t count = 0;
  for (auto _ : state) {
    const auto listed = applications.list();
    count = listed.size();
    benchmark::DoNotOptimize(listed.data());
  }
  state.counters["applications"] = static_cast<double>(count);
}
BENCHMARK(BM_ProcScan)->Unit(benchmark::kMicrosecond);

class DiscardedLines final : public LineSink {
 public:
  void writeLine(std::string_view) override {}
};

// The whole update on this machine's /proc: listing, matching, logging and publishing.
void BM_Update(benchmark::State& state) {
  DiscardedLines discarded;
  ScopedLineSinkForTesting sink(discarded);
  FakeHttpClient http;
  FakeMainQueue mainQueue;
  Rules rules(Settings{}, http, mainQueue);
  rules.unallowedProcesses().set(generatedRules(static_cast<std::size_t>(state.range(0))));
  ProcRunningApplications applications;
  ProcessManager manager(applications, mainQueue);
  manager.updateProcessList(rules);
  for (auto _ : state) {
    manager.updateProcessList(rules);
  }
  state.counters["applications"] = static_cast<double>(applications.list().size());
}
BENCHMARK(BM_Update)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace proctor

BENCHMARK_MAIN();
