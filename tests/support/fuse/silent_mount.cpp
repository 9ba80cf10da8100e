/*
 * Runs the file system server as a child process and watches for its mount to appear. A mount that
 * does not appear in time is no exception, so callers check mounted() first. Teardown ends the
 * server, then detaches the mount, and only then does the directory member remove its tree.
 */
#include "support/fuse/silent_mount.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

#include "support/test_time.h"

namespace proctor::testing {

SilentMount::SilentMount(const std::filesystem::path& program)
    : m_point(m_directory.path() / "mnt") {
  std::filesystem::create_directories(m_point);
  std::vector<std::string> command{PROCTOR_SILENT_FILE_SYSTEM};
  if (!program.empty()) {
    command.insert(command.end(), {"--program", program.string()});
  }
  command.push_back(m_point.string());
  m_server = std::make_unique<ChildProgram>(command, m_directory.path());
  struct stat parent {};
  ::stat(m_directory.path().c_str(), &parent);
  m_mounted = waitUntil(
      [&] {
        struct stat point {};
        // Until the mount appears, the point has its parent's device number.
        return ::stat(m_point.c_str(), &point) == 0 && point.st_dev != parent.st_dev;
      },
      std::chrono::milliseconds(5000));
}

// Needs a mount made with `program`: otherwise the server installs no SIGUSR1 handler and the
// signal ends it.
void SilentMount::stopAnswering() {
  ::kill(m_server->pid(), SIGUSR1);
  // The signal is handled when the server gets to it; until it says so, it may still answer.
  m_server->readLine();
}

SilentMount::~SilentMount() {
  m_server.reset();
  if (::umount2(m_point.c_str(), MNT_DETACH) != 0) {
    const std::string command = "fusermount3 -u -z '" + m_point.string() + "' 2>/dev/null";
    [[maybe_unused]] const int ignored = std::system(command.c_str());
  }
}

}  // namespace proctor::testing
