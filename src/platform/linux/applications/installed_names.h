// The names under which a program is installed, found by its ELF build-id: a renamed copy of an
// installed program keeps the build-id, so it is still known by the installed file's name.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"

namespace proctor {

// The GNU build-id note of the ELF file open as `fd`, as raw bytes; none when the file is no
// ELF file or has no such note. Reads only the headers and the notes.
std::optional<std::string> readBuildId(int fd);

struct ProgramDirectory {
  std::string path;
  // How many levels of subdirectories below `path` hold programs too.
  int depth = 0;
};

// Each directory of `path` (a PATH value), /usr/lib, /usr/lib/<multiarch> and /usr/libexec with
// their immediate subdirectories, /usr/games, and /opt three levels deep.
std::vector<ProgramDirectory> systemProgramDirectories(std::string_view path);

// An index from build-id to the file names of the executable files (and the symbolic links to
// them) in the program directories. Any thread may call; refreshes are serialised, and a
// lookup during a refresh sees the index as it was before it.
class InstalledNames {
 public:
  explicit InstalledNames(std::vector<ProgramDirectory> directories);
  ~InstalledNames();

  // Reads again each directory whose modification time changed since the last refresh (all of
  // them the first time), and each file whose identity (device, inode, size, modification
  // time) changed.
  void refresh();
  // The file names of the programs installed with this build-id; empty when none is.
  std::vector<std::string> namesOf(const std::string& buildId) const;
  // Whether a refresh has completed.
  bool ready() const;
  // Changes whenever a refresh changes what namesOf answers.
  std::uint64_t generation() const;

 private:
  struct Directory;
  struct State;

  const std::vector<ProgramDirectory> m_directories;
  Mutex m_refreshMutex;
  std::unique_ptr<State> m_state GUARDED_BY(m_refreshMutex);
  mutable Mutex m_indexMutex;
  std::shared_ptr<const std::unordered_map<std::string, std::vector<std::string>>> m_index
      GUARDED_BY(m_indexMutex);
  std::uint64_t m_generation GUARDED_BY(m_indexMutex) = 0;
};

// Refreshes an index on a thread of its own: at once when created, then whenever asked (asks
// that come during a refresh make one more). Stops and joins the thread when destroyed.
class InstalledNamesRefresher {
 public:
  explicit InstalledNamesRefresher(InstalledNames& index);
  ~InstalledNamesRefresher();
  InstalledNamesRefresher(const InstalledNamesRefresher&) = delete;
  InstalledNamesRefresher& operator=(const InstalledNamesRefresher&) = delete;

  // Never waits for a refresh.
  void request();

 private:
  void run();

  InstalledNames& m_index;
  Mutex m_mutex;
  std::condition_variable_any m_wake;
  bool m_requested GUARDED_BY(m_mutex) = true;
  bool m_stopping GUARDED_BY(m_mutex) = false;
  std::thread m_thread;
};

}  // namespace proctor
