#include "platform/linux/applications/installed_names.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <map>
#include <set>
#include <sys/stat.h>
#include <utility>

#include "base/file_descriptor.h"
#include "base/file_identity.h"
#include "base/regular_file.h"
#include "base/text.h"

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

bool readAt(int fd, void* buffer, std::size_t size, off_t offset) {
  return ::pread(fd, buffer, size, offset) == static_cast<ssize_t>(size);
}

// The build-id in the notes of one segment.
std::optional<std::string> buildIdInNotes(std::string_view notes) {
  constexpr std::uint32_t kAlignment = 4;
  const auto aligned = [](std::uint32_t size) {
    return (static_cast<std::size_t>(size) + kAlignment - 1) / kAlignment * kAlignment;
  };
  while (notes.size() >= sizeof(Elf64_Nhdr)) {
    Elf64_Nhdr header{};
    std::memcpy(&header, notes.data(), sizeof(header));
    notes.remove_prefix(sizeof(header));
    const std::size_t nameSize = aligned(header.n_namesz);
    const std::size_t descriptionSize = aligned(header.n_descsz);
    if (nameSize > notes.size() || descriptionSize > notes.size() - nameSize) {
      return std::nullopt;
    }
    if (header.n_type == NT_GNU_BUILD_ID &&
        notes.substr(0, header.n_namesz) == std::string_view(ELF_NOTE_GNU, sizeof(ELF_NOTE_GNU)) &&
        header.n_descsz > 0) {
      return std::string(notes.substr(nameSize, header.n_descsz));
    }
    notes.remove_prefix(nameSize + descriptionSize);
  }
  return std::nullopt;
}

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

// The mount ids of the FUSE file systems, from /proc/self/mountinfo ("ID PARENT MAJOR:MINOR ROOT
// POINT OPTIONS [TAGS...] - TYPE SOURCE ...").
std::set<std::uint64_t> fuseMounts() {
  std::set<std::uint64_t> mounts;
  std::string text;
  if (readKernelFile(AT_FDCWD, "/proc/self/mountinfo", text) != 0) {
    return mounts;
  }
  for (const std::string_view line : splitText(text, '\n')) {
    const auto separator = line.find(" - ");
    if (separator == std::string_view::npos) {
      continue;
    }
    const std::string_view type = line.substr(separator + 3, line.find(' ', separator + 3));
    if (type.substr(0, type.find(' ')).starts_with("fuse")) {
      if (const auto id = parseNumber<std::uint64_t>(line.substr(0, line.find(' ')))) {
        mounts.insert(*id);
      }
    }
  }
  return mounts;
}

// A directory whose programs may be indexed: root's and writable by no one else (a sticky
// directory above it counts, since others cannot replace root's entries in it), and on no FUSE
// file system, whose owner and modes say nothing and which may stop answering.
bool mayIndex(const struct statx& status, const std::set<std::uint64_t>& fuse, bool above) {
  const bool othersWrite =
      (status.stx_mode & S_IWOTH) != 0 || ((status.stx_mode & S_IWGRP) != 0 && status.stx_gid != 0);
  return (status.stx_mask & STATX_MNT_ID) != 0 && !fuse.contains(status.stx_mnt_id) &&
         S_ISDIR(status.stx_mode) && status.stx_uid == 0 &&
         (!othersWrite || (above && (status.stx_mode & S_ISVTX) != 0));
}

std::optional<struct statx> statusOf(int fd) {
  struct statx status {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_BASIC_STATS | STATX_MNT_ID,
              &status) != 0) {
    return std::nullopt;
  }
  return status;
}

// `path` opened as a path descriptor when it and every directory on the way to it (links
// resolved) may be indexed. The path is walked one name at a time, links resolved here, and a
// directory is looked into only once it qualifies, so a file system that does not may not even
// be asked a lookup.
std::optional<std::pair<FileDescriptor, struct statx>> openIndexable(
    std::string_view path,
    const std::set<std::uint64_t>& fuse) {
  constexpr int kMaxLinks = 40;
  if (!path.starts_with('/')) {
    return std::nullopt;
  }
  std::vector<std::string> pending;
  const auto push = [&pending](std::string_view names) {
    const std::vector<std::string_view> parts = splitText(names, '/');
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
      if (!part->empty() && *part != ".") {
        pending.emplace_back(*part);
      }
    }
  };
  push(path);
  std::optional<FileDescriptor> current;
  std::optional<struct statx> status;
  const auto startAtRoot = [&] {
    current.emplace(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    status = statusOf(current->get());
    return status && mayIndex(*status, fuse, !pending.empty());
  };
  if (!startAtRoot()) {
    return std::nullopt;
  }
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    FileDescriptor next(::openat(current->get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    const auto nextStatus = next.valid() ? statusOf(next.get()) : std::nullopt;
    if (!nextStatus) {
      return std::nullopt;
    }
    if (S_ISLNK(nextStatus->stx_mode)) {
      std::array<char, 4096> target{};
      const ssize_t length = ::readlinkat(next.get(), "", target.data(), target.size());
      if (++links > kMaxLinks || length <= 0 || static_cast<std::size_t>(length) == target.size()) {
        return std::nullopt;
      }
      const std::string_view text(target.data(), static_cast<std::size_t>(length));
      push(text);
      if (text.starts_with('/') && !startAtRoot()) {
        return std::nullopt;
      }
      continue;
    }
    if (!mayIndex(*nextStatus, fuse, !pending.empty())) {
      return std::nullopt;
    }
    current.emplace(std::move(next));
    status = nextStatus;
  }
  return std::pair{std::move(*current), *status};
}

}  // namespace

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
  FileIdentity identity;
  // The programs in it, by file name.
  std::vector<std::pair<std::string, FileIdentity>> files;
  std::vector<std::string> subdirectories;
};

struct InstalledNames::State {
  std::map<std::string, Directory> directories;
  // The build-id of each program file read so far; none for a file without one.
  std::map<FileIdentity, std::optional<std::string>> buildIds;
};

InstalledNames::InstalledNames(std::vector<ProgramDirectory> directories)
    : m_directories(std::move(directories)), m_state(std::make_unique<State>()) {}

InstalledNames::~InstalledNames() = default;

void InstalledNames::refresh() {
  const MutexLock lock(m_refreshMutex);
  State& old = *m_state;
  State next;
  std::set<std::pair<dev_t, ino_t>> visited;
  std::size_t fileCount = 0;
  const std::set<std::uint64_t> fuse = fuseMounts();
  const auto visit = [&](const auto& self, const std::string& path, int depth) -> void {
    if (visited.size() >= kMaxDirectories) {
      return;
    }
    const auto opened = openIndexable(path, fuse);
    if (!opened) {
      return;
    }
    const auto& [pathFd, status] = *opened;
    Directory directory;
    directory.identity = FileIdentity::of(status);
    if (!visited.emplace(directory.identity.device, directory.identity.inode).second) {
      return;
    }
    if (const auto known = old.directories.find(path);
        known != old.directories.end() && known->second.identity == directory.identity) {
      directory = std::move(known->second);
    } else {
      const FileDescriptor fd(::openat(pathFd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      DIR* listing = fd.valid() ? ::fdopendir(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)) : nullptr;
      if (listing == nullptr) {
        return;
      }
      while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
          continue;
        }
        const auto file = fileIdentityAt(fd.get(), entry->d_name);
        if (!file) {
          continue;
        }
        if (S_ISDIR(file->mode)) {
          directory.subdirectories.emplace_back(name);
        } else if (S_ISREG(file->mode) && (file->mode & 0111) != 0) {
          directory.files.emplace_back(std::string(name), *file);
        }
      }
      ::closedir(listing);
    }
    for (const auto& [name, id] : directory.files) {
      if (++fileCount > kMaxFiles) {
        break;
      }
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
      next.buildIds.emplace(id, file.valid() ? readBuildId(file.get()) : std::nullopt);
    }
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
  for (const auto& [path, directory] : next.directories) {
    for (const auto& [name, identity] : directory.files) {
      const auto found = next.buildIds.find(identity);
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
  if (!m_index || *m_index != *index) {
    ++m_generation;
  }
  m_index = std::move(index);
}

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
    m_wake.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return m_requested || m_stopping; });
    if (m_stopping) {
      return;
    }
    m_requested = false;
    lock.unlock();
    m_index.refresh();
    lock.lock();
  }
}

}  // namespace proctor
