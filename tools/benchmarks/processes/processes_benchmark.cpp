// How the process monitor's cost splits between reading /proc and matching the rules, and how
// matching grows with the number of rules.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

#include "base/output.h"
#include "platform/fake/fake_http_client.h"
#include "platform/fake/fake_main_queue.h"
#include "platform/linux/applications/installed_names.h"
#include "platform/linux/procfs/proc_running_applications.h"
#include "policy/policy_service_client.h"
#include "processes/application_monitor.h"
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
std::vector<ForbiddenProcessRule> generatedRules(std::size_t count) {
  const auto applications = generatedApplications();
  std::mt19937 random(kSeed + 1);
  std::vector<ForbiddenProcessRule> rules;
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

// A temporary applications directory with 300 desktop entries, and ten sleeping children
// started from ten of them as GLib's launcher starts programs; all removed at exit.
class DesktopFixture {
 public:
  static constexpr int kEntries = 300;
  static constexpr int kLaunched = 10;

  DesktopFixture() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "proctor-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    m_root = pattern;
    std::filesystem::create_directories(m_root / "applications" / "vendor");
    for (int index = 0; index < kEntries; ++index) {
      // A tenth of them in a sub-directory, as some vendors install them.
      const auto path = m_root / "applications" / (index % 10 == 0 ? "vendor" : "") /
                        ("org.example.App" + std::to_string(index) + ".desktop");
      std::ofstream(path) << "[Desktop Entry]\nType=Application\nName=Application " << index
                          << "\nName[pt_BR]=Aplicativo " << index << "\nName[de]=Anwendung "
                          << index << "\nExec=app" << index << " %U\nIcon=app\nCategories=Game;\n";
    }
    for (int index = 0; index < kLaunched; ++index) {
      const std::string file = (m_root / "applications" /
                                ("org.example.App" + std::to_string(index * 7 + 1) + ".desktop"))
                                   .string();
      const pid_t child = ::fork();
      if (child == 0) {
        ::setenv("GIO_LAUNCHED_DESKTOP_FILE", file.c_str(), 1);
        ::setenv("GIO_LAUNCHED_DESKTOP_FILE_PID", std::to_string(::getpid()).c_str(), 1);
        ::execl("/bin/sleep", "sleep", "1000", nullptr);
        ::_exit(127);
      }
      m_children.push_back(child);
    }
  }
  ~DesktopFixture() {
    for (const pid_t child : m_children) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
  }

  DesktopEntryLocations locations() const {
    DesktopEntryLocations locations;
    locations.directories = {(m_root / "applications").string()};
    locations.messagesLocale = "pt_BR.UTF-8";
    return locations;
  }

 private:
  std::filesystem::path m_root;
  std::vector<pid_t> m_children;
};

const DesktopFixture& desktop() {
  static const DesktopFixture fixture;
  return fixture;
}

// The bare process scan: what any listing of the user's processes reads (stat, status, the
// executable's link and the cgroup of every process), with nothing grouped or named.
void BM_BareProcScan(benchmark::State& state) {
  desktop();
  const auto readFile = [](int directory, const char* name, std::string& contents) {
    contents.clear();
    const int fd = ::openat(directory, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return false;
    }
    char chunk[4096];
    for (ssize_t count; (count = ::read(fd, chunk, sizeof chunk)) > 0;) {
      contents.append(chunk, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return true;
  };
  std::size_t count = 0;
  std::string buffer;
  for (auto _ : state) {
    count = 0;
    const int root = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* directory = ::fdopendir(::dup(root));
    while (const dirent* entry = ::readdir(directory)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
        continue;
      }
      const int process = ::openat(root, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (process < 0) {
        continue;
      }
      if (readFile(process, "stat", buffer) && readFile(process, "status", buffer)) {
        char target[4096];
        benchmark::DoNotOptimize(::readlinkat(process, "exe", target, sizeof target));
        readFile(process, "cgroup", buffer);
        ++count;
      }
      ::close(process);
    }
    ::closedir(directory);
    ::close(root);
  }
  state.counters["processes"] = static_cast<double>(count);
}
BENCHMARK(BM_BareProcScan)->Unit(benchmark::kMicrosecond);

// The listing of this machine's applications: scan, grouping and naming, caches warm.
void BM_ProcScan(benchmark::State& state) {
  const ProcRunningApplications applications("/proc", static_cast<std::uint32_t>(::getuid()),
                                             desktop().locations());
  std::size_t count = applications.list().value().size();
  for (auto _ : state) {
    const auto listed = applications.list();
    count = listed ? listed.value().size() : 0;
    benchmark::DoNotOptimize(listed);
  }
  state.counters["applications"] = static_cast<double>(count);
}
BENCHMARK(BM_ProcScan)->Unit(benchmark::kMicrosecond);

class DiscardedLines final : public LineSink {
 public:
  void writeLine(std::string_view) override {}
};

// The whole update on this machine's /proc: listing, matching, logging and publishing. With
// `range(1)` 1, every update starts with cold caches (a fresh facility): the first update.
void BM_Update(benchmark::State& state) {
  DiscardedLines discarded;
  ScopedLineSinkForTesting sink(discarded);
  FakeHttpClient http;
  FakeMainQueue mainQueue;
  PolicyServiceClient rules(Settings{}, http, mainQueue);
  rules.unallowedProcesses().set(generatedRules(static_cast<std::size_t>(state.range(0))));
  const bool cold = state.range(1) != 0;
  const auto locations = desktop().locations();
  auto applications = std::make_unique<ProcRunningApplications>(
      "/proc", static_cast<std::uint32_t>(::getuid()), locations);
  auto manager = std::make_unique<ApplicationMonitor>(*applications, mainQueue);
  manager->updateProcessList(rules);
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      manager.reset();
      applications = std::make_unique<ProcRunningApplications>(
          "/proc", static_cast<std::uint32_t>(::getuid()), locations);
      manager = std::make_unique<ApplicationMonitor>(*applications, mainQueue);
      state.ResumeTiming();
    }
    manager->updateProcessList(rules);
  }
  state.counters["applications"] = static_cast<double>(applications->list().value().size());
}
BENCHMARK(BM_Update)
    ->Args({0, 0})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->ArgNames({"rules", "cold"})
    ->Unit(benchmark::kMicrosecond);

// The installed-names index over this machine's program directories: built from nothing (cold),
// and refreshed with nothing changed (warm).
void BM_InstalledNamesCold(benchmark::State& state) {
  const auto directories = systemProgramDirectories(::getenv("PATH") ? ::getenv("PATH") : "");
  for (auto _ : state) {
    InstalledNames names(directories);
    names.refresh();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_InstalledNamesCold)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_InstalledNamesWarm(benchmark::State& state) {
  InstalledNames names(systemProgramDirectories(::getenv("PATH") ? ::getenv("PATH") : ""));
  names.refresh();
  for (auto _ : state) {
    names.refresh();
  }
}
BENCHMARK(BM_InstalledNamesWarm)->Unit(benchmark::kMillisecond);

// `count` sleeping children of this process (the user's processes), ended at destruction.
class Sleepers {
 public:
  explicit Sleepers(int count) {
    for (int index = 0; index < count; ++index) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::execl("/bin/sleep", "sleep", "1000", nullptr);
        ::_exit(127);
      }
      m_children.push_back(child);
    }
  }
  ~Sleepers() {
    for (const pid_t child : m_children) {
      ::kill(child, SIGKILL);
    }
    for (const pid_t child : m_children) {
      ::waitpid(child, nullptr, 0);
    }
  }
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;

 private:
  std::vector<pid_t> m_children;
};

// The whole update with 1,000 more of the user's processes: with nothing new since the last
// update (`range(0)` 0), or with that many new processes started before each.
void BM_UpdateThousandProcesses(benchmark::State& state) {
  DiscardedLines discarded;
  ScopedLineSinkForTesting sink(discarded);
  FakeHttpClient http;
  FakeMainQueue mainQueue;
  PolicyServiceClient rules(Settings{}, http, mainQueue);
  rules.unallowedProcesses().set(generatedRules(1000));
  const Sleepers thousand(1000);
  ProcRunningApplications applications("/proc", static_cast<std::uint32_t>(::getuid()),
                                       desktop().locations());
  ApplicationMonitor manager(applications, mainQueue);
  manager.updateProcessList(rules);
  const int fresh = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Sleepers> started;
    if (fresh > 0) {
      started.emplace(fresh);
    }
    state.ResumeTiming();
    manager.updateProcessList(rules);
    state.PauseTiming();
    started.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UpdateThousandProcesses)
    ->Arg(0)
    ->Arg(20)
    ->ArgName("new")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// `ps -e -o pid,comm` against the same processes, its CPU time (user and system) as the time.
void BM_PsPidComm(benchmark::State& state) {
  const Sleepers thousand(1000);
  for (auto _ : state) {
    rusage before{};
    ::getrusage(RUSAGE_CHILDREN, &before);
    const pid_t child = ::fork();
    if (child == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::execlp("ps", "ps", "-e", "-o", "pid,comm", nullptr);
      ::_exit(127);
    }
    ::waitpid(child, nullptr, 0);
    rusage after{};
    ::getrusage(RUSAGE_CHILDREN, &after);
    const auto seconds = [](const timeval& time) {
      return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    state.SetIterationTime(seconds(after.ru_utime) - seconds(before.ru_utime) +
                           seconds(after.ru_stime) - seconds(before.ru_stime));
  }
}
BENCHMARK(BM_PsPidComm)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace proctor

BENCHMARK_MAIN();
