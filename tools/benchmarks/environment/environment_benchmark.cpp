// What one check of the environment costs on a machine where the user runs 1,000 more
// processes: the checks look at no process unless a connection made them, so the count should
// not show.
#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <vector>

#include "environment/environment_status.h"
#include "platform/linux/environment/cpuid_processor_identity.h"
#include "platform/linux/environment/linux_environment_source.h"

namespace proctor {
namespace {

// The processes benchmark's set: sleeping children of this process.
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

// One tick's checks, as the monitor's worker runs them: every source read and judged.
void BM_EnvironmentCheck(benchmark::State& state) {
  const Sleepers sleepers(static_cast<int>(state.range(0)));
  CpuidProcessorIdentity processor;
  LinuxEnvironmentSource source({}, processor, SessionKind::x11, ::getuid());
  for (auto _ : state) {
    EnvironmentStatus status{
        .virtualMachine = judgeVirtualMachine(source.machine()),
        .remoteAccess = judgeRemoteAccess(source.remoteAccess()),
        .screenCapture = judgeScreenCapture(source.screenCapture()),
        .displays = judgeDisplays(source.displays()),
        .displayCount = 0,
        .agent = {},
    };
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_EnvironmentCheck)
    ->Arg(0)
    ->Arg(1000)
    ->ArgName("processes")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();

// Each source alone, at 1,000 more processes: where a tick's time goes.
void BM_EnvironmentSource(benchmark::State& state) {
  const Sleepers sleepers(1000);
  CpuidProcessorIdentity processor;
  LinuxEnvironmentSource source({}, processor, SessionKind::x11, ::getuid());
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0:
        benchmark::DoNotOptimize(source.machine());
        break;
      case 1:
        benchmark::DoNotOptimize(source.remoteAccess());
        break;
      default:
        benchmark::DoNotOptimize(source.displays());
        break;
    }
  }
}
BENCHMARK(BM_EnvironmentSource)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("machine_remote_displays")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();

}  // namespace
}  // namespace proctor

BENCHMARK_MAIN();
