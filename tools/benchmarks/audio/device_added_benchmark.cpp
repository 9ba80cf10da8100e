// How fast a newly loaded sink reaches the device monitor's list, next to what it takes to ask
// the sound server with `pactl list short sinks`, against one private PulseAudio daemon.
//
// device_added: from the server's acknowledgement of a module-null-sink load (requested through
// libpulse by the benchmark itself) to the new Device in OutputDeviceMonitor's list. The sinks
// carry no vendor or product id, so no registry answer is waited for.
// pactl_list_short_sinks: spawning `pactl list short sinks` until it has exited.
#include <fcntl.h>
#include <spawn.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/thread-mainloop.h>
#include <string>
#include <sys/wait.h>

#include "audio/output_device_monitor.h"
#include "base/output.h"
#include "platform/linux/main_queue/qt_main_queue.h"
#include "platform/linux/pulse/pulse_audio_devices.h"
#include "support/pulse/pulse_daemon.h"

extern char** environ;

namespace proctor {
namespace {

using Clock = std::chrono::steady_clock;

// Benchmark functions receive nothing but their State, so the daemon reaches them through this
// pointer. It refers to a local of main, which sets it before any benchmark runs.
testing::PulseDaemon* g_daemon = nullptr;

// Keeps log lines written during a run out of the benchmark's report.
class DiscardedLines final : public LineSink {
 public:
  void writeLine(std::string_view) override {}
};

// The benchmark's own connection, used only to load and unload modules.
class ModuleLoader {
 public:
  ModuleLoader() {
    m_loop = pa_threaded_mainloop_new();
    pa_threaded_mainloop_start(m_loop);
    // The loop already runs in its own thread, so calls on the context need this lock.
    pa_threaded_mainloop_lock(m_loop);
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "device_added_benchmark");
    pa_context_set_state_callback(
        m_context,
        [](pa_context*, void* loop) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        m_loop);
    // Without PA_CONTEXT_NOAUTOSPAWN, libpulse might start a daemon of its own when the private
    // one cannot be reached.
    pa_context_connect(m_context, g_daemon->serverAddress().c_str(), PA_CONTEXT_NOAUTOSPAWN,
                       nullptr);
    // Waiting releases the lock, which lets the state callback run and signal. The state is tested
    // again after each wake-up, and the loop ends on failure as well as on PA_CONTEXT_READY.
    while (PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)) &&
           pa_context_get_state(m_context) != PA_CONTEXT_READY) {
      pa_threaded_mainloop_wait(m_loop);
    }
    m_ready = pa_context_get_state(m_context) == PA_CONTEXT_READY;
    pa_threaded_mainloop_unlock(m_loop);
  }
  ~ModuleLoader() {
    pa_threaded_mainloop_lock(m_loop);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    pa_threaded_mainloop_unlock(m_loop);
    // Stopping joins the loop's thread, which may need the lock to finish, so the lock has to be
    // released first.
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
  }
  bool ready() const { return m_ready; }

  // Requests the load; `acknowledged` gets the time the server's reply arrives and `index`
  // the module index. The reply wakes `mainQueue`, which may be waiting for it.
  void load(const std::string& arguments, MainQueue& mainQueue) {
    // Cleared before the request goes out, since the reply can arrive on the loop's thread as soon
    // as the lock is released. The zero time stands for "no reply yet".
    m_acknowledged.store(Clock::time_point{});
    m_wake = &mainQueue;
    pa_threaded_mainloop_lock(m_loop);
    // Dropping the reference does not cancel the operation; the reply still comes.
    pa_operation_unref(pa_context_load_module(
        m_context, "module-null-sink", arguments.c_str(),
        [](pa_context*, std::uint32_t index, void* self) {
          auto* loader = static_cast<ModuleLoader*>(self);
          // The index is stored before the time, so whoever sees a non-zero time can already read
          // the matching index.
          loader->m_index.store(index);
          loader->m_acknowledged.store(Clock::now());
          // An empty task is enough: it only ends the wait in deviceAdded, which could otherwise
          // sleep on if the device was listed before the reply came.
          loader->m_wake->post([] {});
        },
        this));
    pa_threaded_mainloop_unlock(m_loop);
  }
  Clock::time_point acknowledged() const { return m_acknowledged.load(); }
  std::uint32_t index() const { return m_index.load(); }

  void unload(std::uint32_t index) {
    pa_threaded_mainloop_lock(m_loop);
    pa_operation_unref(pa_context_unload_module(m_context, index, nullptr, nullptr));
    pa_threaded_mainloop_unlock(m_loop);
  }

 private:
  pa_threaded_mainloop* m_loop = nullptr;
  pa_context* m_context = nullptr;
  bool m_ready = false;
  // Written on the PulseAudio loop's thread and read on the main thread, hence atomic, as is the
  // index.
  std::atomic<Clock::time_point> m_acknowledged{};
  std::atomic<std::uint32_t> m_index{0};
  MainQueue* m_wake = nullptr;
};

void deviceAdded(benchmark::State& state) {
  DiscardedLines discarded;
  ScopedLineSinkForTesting quiet(discarded);
  QtMainQueue mainQueue;
  PulseAudioDevices library(mainQueue);
  OutputDeviceMonitor monitor(library, mainQueue);
  monitor.start(nullptr);
  // Declared after the queue, so it is destroyed first and its thread can no longer post to a
  // queue that is gone.
  ModuleLoader loader;
  if (!loader.ready()) {
    state.SkipWithError("cannot reach the daemon");
    return;
  }

  std::string wanted;
  Clock::time_point listed;
  auto subscription =
      monitor.allAudioDevices().subscribe([&](const std::vector<std::shared_ptr<Device>>& list) {
        for (const auto& device : list) {
          // `wanted` is empty between measurements, so list changes caused by unloading record no
          // time.
          if (!wanted.empty() && device->uid() == wanted) {
            listed = Clock::now();
          }
        }
      });
  const auto size = [&] { return monitor.allAudioDevices().get().size(); };
  int serial = 0;
  for (auto _ : state) {
    // The serial gives each iteration a new name, so a sink left from an earlier one cannot be
    // mistaken for the new device.
    wanted = "bench_sink_" + std::to_string(serial++);
    listed = {};
    const auto before = size();
    loader.load("sink_name=" + wanted, mainQueue);
    // The list update and the server's reply may come in either order, and the subtraction needs
    // both times.
    while (listed == Clock::time_point{} || loader.acknowledged() == Clock::time_point{}) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    // With the reply at 2.0 ms and the device listed at 2.5 ms, the iteration counts as 0.0005 s,
    // reported as 500 µs.
    state.SetIterationTime(std::chrono::duration<double>(listed - loader.acknowledged()).count());
    wanted.clear();
    loader.unload(loader.index());
    // Waits for the sink to leave the list so that each iteration starts from the same length;
    // this is not part of the time set above.
    while (size() != before) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
  }
}

void pactlListShortSinks(benchmark::State& state) {
  const std::string server = "--server=" + g_daemon->serverAddress();
  // The array points into `server`, which therefore has to outlive the loop. posix_spawnp takes
  // non-const pointers, hence the casts.
  char* arguments[] = {const_cast<char*>("pactl"), const_cast<char*>(server.c_str()),
                       const_cast<char*>("list"),  const_cast<char*>("short"),
                       const_cast<char*>("sinks"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    // Taken before the spawn, so creating the process is part of the cost.
    const auto start = Clock::now();
    pid_t pid = 0;
    int status = 0;
    // The exit status is checked too, because a pactl that fails at once would otherwise pass for
    // a fast sample.
    if (posix_spawnp(&pid, "pactl", &actions, nullptr, arguments, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("pactl failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  posix_spawn_file_actions_destroy(&actions);
}

// Manual time makes the report use the SetIterationTime values, leaving out the load request and
// the unloading.
BENCHMARK(deviceAdded)->Name("device_added")->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(pactlListShortSinks)
    ->Name("pactl_list_short_sinks")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace proctor

int main(int argc, char** argv) {
  // Declared first, so the daemon outlives the application object and all the runs. Its
  // environment is exported before anything connects.
  proctor::testing::PulseDaemon daemon;
  if (!daemon.running()) {
    std::cerr << "pulseaudio did not start; see " << (daemon.directory() / "daemon.log") << "\n";
    return 1;
  }
  daemon.exportEnvironment();
  // Two devices present, as on a typical machine.
  daemon.loadNullSink("speakers", {{"device.form_factor", "internal"}});
  daemon.loadNullSink("hdmi", {{"device.class", "sound"}});
  proctor::g_daemon = &daemon;

  QCoreApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv, so whatever is left is a mistyped or
  // unknown argument.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
