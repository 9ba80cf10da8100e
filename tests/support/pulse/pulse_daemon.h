// A private PulseAudio daemon for tests: its own socket, runtime and home directories, no
// sound card, and null sinks or pipe sources that stand in for real devices.
//
//   proctor::testing::PulseDaemon daemon;          // started and answering, or !running()
//   daemon.exportEnvironment();                     // libpulse in this process reaches it
//   auto module = daemon.loadNullSink("alsa_output.usb-Acme_Headset-00.analog-stereo",
//                                     {{"device.bus", "usb"}, {"device.vendor.id", "0d8c"}});
//   daemon.setDefaultSink("alsa_output.usb-Acme_Headset-00.analog-stereo");
//   daemon.unloadModule(*module);                   // unplugged
//
// A child process (the agent under test) gets environment() to reach the daemon and nothing
// else. The daemon runs in a session of its own, so signals to a test's process group do not
// reach it. Not thread-safe: use one object from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace proctor::testing {

class PulseDaemon {
 public:
  using Properties = std::vector<std::pair<std::string, std::string>>;

  // Starts a daemon whose files live in a fresh temporary directory, removed with the object.
  PulseDaemon();
  // Starts a daemon whose files live under `directory`, created when missing and kept.
  explicit PulseDaemon(std::filesystem::path directory);
  // Stops the daemon.
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // Starts the daemon again after kill() or stop(), on the same socket; true once it answers.
  // With -n it loads no configuration, so it comes back without the modules loaded before.
  bool start();
  // SIGKILL, as a crash would; returns once the process is gone.
  void kill();
  // SIGTERM; returns once the process is gone.
  void stop();
  bool running() const;
  pid_t pid() const { return m_pid; }

  // "unix:<directory>/run/native".
  std::string serverAddress() const;
  const std::filesystem::path& directory() const { return m_directory; }
  // HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR, PULSE_RUNTIME_PATH, PULSE_STATE_PATH and
  // PULSE_SERVER pointing into the directory.
  std::vector<std::pair<std::string, std::string>> environment() const;
  // Sets environment() in this process. Call before any thread of the process uses libpulse.
  void exportEnvironment() const;

  // module-null-sink named `name` with these sink properties; the module index, or none.
  std::optional<std::uint32_t> loadNullSink(const std::string& name, const Properties& properties);
  // module-pipe-source named `name` (an input-only device) with these source properties.
  std::optional<std::uint32_t> loadPipeSource(const std::string& name,
                                              const Properties& properties);
  bool unloadModule(std::uint32_t module);
  bool setDefaultSink(const std::string& name);
  // Runs pactl against this daemon; its standard output when it exits with status 0.
  std::optional<std::string> pactl(const std::vector<std::string>& arguments) const;

 private:
  void waitForExit();

  std::filesystem::path m_directory;
  bool m_ownsDirectory = false;
  pid_t m_pid = -1;
};

// "key=\"value\" ..." as module arguments expect property lists, with quotes, apostrophes and
// backslashes escaped.
std::string pulsePropertyList(const PulseDaemon::Properties& properties);

}  // namespace proctor::testing
