// The silent file system (silent_file_system.cpp) mounted on a temporary directory, for as long
// as the object lives.
#pragma once

#include <filesystem>
#include <memory>

#include "support/child_program.h"

namespace proctor::testing {

class SilentMount {
 public:
  // Waits up to 5 s (stretched) for the mount to appear. With `program`, its contents are the
  // mount's executable file `program`.
  explicit SilentMount(const std::filesystem::path& program = {});
  // Ends the server, which fails every call still waiting on it, and detaches the mount.
  ~SilentMount();
  SilentMount(const SilentMount&) = delete;
  SilentMount& operator=(const SilentMount&) = delete;

  // False where FUSE cannot be mounted (no /dev/fuse, no right to mount).
  bool mounted() const { return m_mounted; }
  // Holds stuck.desktop, whose open never returns, and silent, whose lookup never returns.
  const std::filesystem::path& point() const { return m_point; }
  // From now on no call on the mount returns, until the server ends.
  void stopAnswering();

 private:
  TemporaryDirectory m_directory;
  std::filesystem::path m_point;
  std::unique_ptr<ChildProgram> m_server;
  bool m_mounted = false;
};

}  // namespace proctor::testing
