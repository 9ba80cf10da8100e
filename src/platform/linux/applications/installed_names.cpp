/*
 * Walks a list of program directories, reads the build-ids of the executables there, and keeps an
 * index from build-id to file names. A refresh builds a new state beside the old one and moves
 * over the listings and build-ids whose keys are unchanged, so only the rest is read from disk. It
 * derives a fresh index from that state and swaps it in under a short lock of its own. Lookups
 * copy the index pointer and search without a lock, so they do not wait for the walk. A worker
 * thread runs the refreshes.
 */
#include "platform/linux/applications/installed_names.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <set>
#include <sys/stat.h>
#include <tuple>
#include <utility>

#include "base/text.h"
#include "platform/linux/applications/file_reading.h"

namespace proctor {

namespace {

// A note segment of a program is a few hundred bytes.
constexpr std::size_t kMaxNoteSize = std::size_t{64} * 1024;
constexpr std::size_t kMaxProgramHeaders = 256;
// Bounds on one refresh, whatever PATH holds.
constexpr std::size_t kMaxDirectories = 20000;
constexpr std::size_t kMaxFiles = 200000;

#if defined(__x86_64__)
constexpr const char* kMultiarch = "x86_64-linux-gnu";
#elif defined(__aarch64__)
constexpr const char* kMultiarch = "aarch64-linux-gnu";
#elif defined(__i386__)
constexpr const char* kMultiarch = "i386-linux-gnu";
#else
constexpr const char* kMultiarch = nullptr;
#endif

// A short read counts as failure, so a truncated file is not parsed from a half-filled buffer.
bool readAt(int fd, void* buffer, std::size_t size, off_t offset) {
  return ::pread(fd, buffer, size, offset) == static_cast<ssize_t>(size);
}

// The build-id in the notes of one segment.
std::optional<std::string> buildIdInNotes(std::string_view notes) {
  // Names and descriptions are padded to four bytes: a size of 5 takes (5 + 3) / 4 * 4 = 8 bytes,
  // a size of 20 stays 20.
  constexpr std::uint32_t kAlignment = 4;
  const auto aligned = [](std::uint32_t size) {
    return (static_cast<std::size_t>(size) + kAlignment - 1) / kAlignment * kAlignment;
  };
  // The 64-bit note header serves 32-bit files too, as both classes use the same three 32-bit
  // words. Each pass removes at least a header, so the loop ends.
  while (notes.size() >= sizeof(Elf64_Nhdr)) {
    Elf64_Nhdr header{};
    std::memcpy(&header, notes.data(), sizeof(header));
    notes.remove_prefix(sizeof(header));
    const std::size_t nameSize = aligned(header.n_namesz);
    const std::size_t descriptionSize = aligned(header.n_descsz);
    if (nameSize > notes.size() || descriptionSize > notes.size() - nameSize) {
      return std::nullopt;
    }
    // sizeof counts the closing zero byte, which is part of the name in the note: four bytes must
    // match, not three.
    if (header.n_type == NT_GNU_BUILD_ID &&
        notes.substr(0, header.n_namesz) == std::string_view(ELF_NOTE_GNU, sizeof(ELF_NOTE_GNU)) &&
        header.n_descsz > 0) {
      return std::string(notes.substr(nameSize, header.n_descsz));
    }
    notes.remove_prefix(nameSize + descriptionSize);
  }
  return std::nullopt;
}

// Reads the program header table and tries each note segment until one yields a build-id. The
// entry size must equal the structure's, since the table is read straight into an array of it.
template <typename FileHeader, typename ProgramHeader>
std::optional<std::string> readBuildIdOf(int fd) {
  FileHeader file{};
  if (!readAt(fd, &file, sizeof(file), 0) || file.e_phentsize != sizeof(ProgramHeader) ||
      file.e_phnum == 0 || file.e_phnum > kMaxProgramHeaders) {
    return std::nullopt;
  }
  std::vector<ProgramHeader> headers(file.e_phnum);
  if (!readAt(fd, headers.data(), headers.size() * sizeof(ProgramHeader),
              static_cast<off_t>(file.e_phoff))) {
    return std::nullopt;
  }
  std::string notes;
  for (const ProgramHeader& header : headers) {
    if (header.p_type != PT_NOTE || header.p_filesz == 0 || header.p_filesz > kMaxNoteSize) {
      continue;
    }
    notes.resize(header.p_filesz);
    if (readAt(fd, notes.data(), notes.size(), static_cast<off_t>(header.p_offset))) {
      if (auto buildId = buildIdInNotes(notes)) {
        return buildId;
      }
    }
  }
  return std::nullopt;
}

struct FileKey {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedSeconds = 0;
  long modifiedNanoseconds = 0;

  friend bool operator==(const FileKey&, const FileKey&) = default;
};

FileKey keyOf(const struct stat& status) {
  return {status.st_dev, status.st_ino, status.st_size, status.st_mtim.tv_sec,
          status.st_mtim.tv_nsec};
}

}  // namespace

// The identification bytes have the same layout in both ELF classes, so they are read first and
// choose the header types. Scripts end here with none.
std::optional<std::string> readBuildId(int fd) {
  unsigned char ident[EI_NIDENT] = {};
  if (!readAt(fd, ident, sizeof(ident), 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    return std::nullopt;
  }
  // Only files of this machine's byte order run here.
  const bool littleEndian = std::endian::native == std::endian::little;
  if (ident[EI_DATA] != (littleEndian ? ELFDATA2LSB : ELFDATA2MSB)) {
    return std::nullopt;
  }
  if (ident[EI_CLASS] == ELFCLASS64) {
    return readBuildIdOf<Elf64_Ehdr, Elf64_Phdr>(fd);
  }
  if (ident[EI_CLASS] == ELFCLASS32) {
    return readBuildIdOf<Elf32_Ehdr, Elf32_Phdr>(fd);
  }
  return std::nullopt;
}

std::vector<ProgramDirectory> systemProgramDirectories(std::string_view path) {
  std::vector<ProgramDirectory> directories;
  for (const std::string_view entry : splitText(path, ':')) {
    // A relative entry names a directory relative to wherever a shell happens to be.
    if (entry.starts_with('/')) {
      directories.push_back({std::string(entry), 0});
    }
  }
  directories.push_back({"/usr/lib", 1});
  if (kMultiarch != nullptr) {
    directories.push_back({std::string("/usr/lib/") + kMultiarch, 1});
  }
  directories.push_back({"/usr/libexec", 1});
  directories.push_back({"/usr/games", 0});
  directories.push_back({"/opt", 3});
  return directories;
}

struct InstalledNames::Directory {
  FileKey key;
  // The programs in it, by file name.
  std::vector<std::pair<std::string, FileKey>> files;
  // A change inside a subdirectory leaves this directory's key alone, so within the depth limit
  // refresh checks each of these by itself, even when this listing is reused.
  std::vector<std::string> subdirectories;
};

struct InstalledNames::State {
  std::map<std::string, Directory> directories;
  // The build-id of each program file read so far; none for a file without one.
  std::map<std::tuple<dev_t, ino_t, off_t, std::int64_t, long>, std::optional<std::string>>
      buildIds;
};

InstalledNames::InstalledNames(std::vector<ProgramDirectory> directories)
    : m_directories(std::move(directories)), m_state(std::make_unique<State>()) {}

InstalledNames::~InstalledNames() = default;

void InstalledNames::refresh() {
  const MutexLock lock(m_refreshMutex);
  State& old = *m_state;
  // Only what this walk meets is carried into `next`, so directories and files that are gone drop
  // out of the caches.
  State next;
  std::set<std::pair<dev_t, ino_t>> visited;
  std::size_t fileCount = 0;
  const auto visit = [&](const auto& self, const std::string& path, int depth) -> void {
    struct stat status {};
    // Device and inode mark a directory as visited, so one reached by two paths is listed once and
    // a loop of symbolic links ends.
    if (visited.size() >= kMaxDirectories || ::stat(path.c_str(), &status) != 0 ||
        !S_ISDIR(status.st_mode) || !visited.emplace(status.st_dev, status.st_ino).second) {
      return;
    }
    Directory directory;
    directory.key = keyOf(status);
    if (const auto known = old.directories.find(path);
        known != old.directories.end() && known->second.key == directory.key) {
      directory = std::move(known->second);
    } else {
      const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      // closedir closes the descriptor that fdopendir took, so the listing gets a duplicate and
      // `fd` stays open for fstatat.
      DIR* listing = fd.valid() ? ::fdopendir(::dup(fd.get())) : nullptr;
      if (listing == nullptr) {
        return;
      }
      while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        struct stat file {};
        // The flag 0 follows links: a link to a program is listed under the link's name with the
        // key of its target, and a dangling link is skipped.
        if (name == "." || name == ".." || ::fstatat(fd.get(), entry->d_name, &file, 0) != 0) {
          continue;
        }
        if (S_ISDIR(file.st_mode)) {
          directory.subdirectories.emplace_back(name);
        } else if (S_ISREG(file.st_mode) && (file.st_mode & 0111) != 0) {
          directory.files.emplace_back(std::string(name), keyOf(file));
        }
      }
      ::closedir(listing);
    }
    for (const auto& [name, key] : directory.files) {
      if (++fileCount > kMaxFiles) {
        break;
      }
      const auto id = std::make_tuple(key.device, key.inode, key.size, key.modifiedSeconds,
                                      key.modifiedNanoseconds);
      // Hard links and symbolic links to one file share a key, so the file is read once for all
      // its names.
      if (next.buildIds.contains(id)) {
        continue;
      }
      if (const auto known = old.buildIds.find(id); known != old.buildIds.end()) {
        next.buildIds.emplace(id, std::move(known->second));
        continue;
      }
      std::string filePath = path;
      filePath.append("/").append(name);
      const FileDescriptor file(
          ::open(filePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
      // A none is stored as well, so a file without a build-id is not opened again while its key
      // stays the same.
      next.buildIds.emplace(id, file.valid() ? readBuildId(file.get()) : std::nullopt);
    }
    // With /opt at depth 3, /opt/a/b/c is visited with depth 0 and its own subdirectories are left
    // alone.
    if (depth > 0) {
      for (const std::string& subdirectory : directory.subdirectories) {
        std::string subdirectoryPath = path;
        subdirectoryPath.append("/").append(subdirectory);
        self(self, subdirectoryPath, depth - 1);
      }
    }
    next.directories.insert_or_assign(path, std::move(directory));
  };
  for (const ProgramDirectory& root : m_directories) {
    visit(visit, root.path, root.depth);
  }

  auto index = std::make_shared<std::unordered_map<std::string, std::vector<std::string>>>();
  // The map goes by sorted path and reused listings keep their order, so unchanged directories
  // give equal name lists. The comparison with the old index depends on that order.
  for (const auto& [path, directory] : next.directories) {
    for (const auto& [name, key] : directory.files) {
      const auto found = next.buildIds.find(std::make_tuple(
          key.device, key.inode, key.size, key.modifiedSeconds, key.modifiedNanoseconds));
      if (found == next.buildIds.end() || !found->second) {
        continue;
      }
      auto& names = (*index)[*found->second];
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
      }
    }
  }
  *m_state = std::move(next);
  const MutexLock indexLock(m_indexMutex);
  // The first refresh counts as a change even when it found nothing, so the generation goes from 0
  // to 1.
  if (!m_index || *m_index != *index) {
    ++m_generation;
  }
  m_index = std::move(index);
}

// The copied pointer keeps this index alive if a refresh replaces it during the search. Before the
// first refresh the answer is empty.
std::vector<std::string> InstalledNames::namesOf(const std::string& buildId) const {
  std::shared_ptr<const std::unordered_map<std::string, std::vector<std::string>>> index;
  {
    const MutexLock lock(m_indexMutex);
    index = m_index;
  }
  if (!index) {
    return {};
  }
  const auto found = index->find(buildId);
  return found == index->end() ? std::vector<std::string>{} : found->second;
}

std::uint64_t InstalledNames::generation() const {
  const MutexLock lock(m_indexMutex);
  return m_generation;
}

bool InstalledNames::ready() const {
  const MutexLock lock(m_indexMutex);
  return m_index != nullptr;
}

// m_thread is declared after the members that run uses, so they exist when it starts. m_requested
// begins as true, so the first refresh needs no request.
InstalledNamesRefresher::InstalledNamesRefresher(InstalledNames& index)
    : m_index(index), m_thread([this] { run(); }) {}

InstalledNamesRefresher::~InstalledNamesRefresher() {
  {
    const MutexLock lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_one();
  m_thread.join();
}

void InstalledNamesRefresher::request() {
  {
    const MutexLock lock(m_mutex);
    m_requested = true;
  }
  m_wake.notify_one();
}

void InstalledNamesRefresher::run() NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock lock(m_mutex);
  for (;;) {
    // The condition is tested before sleeping, so a request made during the refresh is not lost.
    m_wake.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return m_requested || m_stopping; });
    if (m_stopping) {
      return;
    }
    // Cleared before the refresh and not after it, or a request that comes meanwhile would be
    // wiped out.
    m_requested = false;
    lock.unlock();
    m_index.refresh();
    lock.lock();
  }
}

}  // namespace proctor
