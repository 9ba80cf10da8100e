/*
 * Reads whole files into a caller's string through descriptors that close themselves. Both readers
 * empty the string first and share one loop; readRegularFile also checks type and size before it
 * opens the file for reading.
 */
#include "platform/linux/file_reading.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

namespace proctor {

namespace {

// True only once the end of the file is reached; after a failure `contents` keeps what was read so
// far.
bool readAll(int fd, std::string& contents, std::size_t limit) {
  std::array<char, 4096> chunk;
  for (;;) {
    const ssize_t count = ::read(fd, chunk.data(), chunk.size());
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return false;
    }
    if (count == 0) {
      return true;
    }
    // Exactly `limit` bytes still pass: with a limit of 10 and 8 held, 2 more fit and 3 fail.
    if (contents.size() + static_cast<std::size_t>(count) > limit) {
      return false;
    }
    contents.append(chunk.data(), static_cast<std::size_t>(count));
  }
}

}  // namespace

// The source is left with -1, so its destructor does not close the descriptor a second time.
FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)) {}

FileDescriptor::~FileDescriptor() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
}

bool readFile(int directoryFd, const char* name, std::string& contents) {
  contents.clear();
  const FileDescriptor file(::openat(directoryFd, name, O_RDONLY | O_CLOEXEC));
  return file.valid() && readAll(file.get(), contents, SIZE_MAX);
}

bool readRegularFile(int directoryFd,
                     const char* name,
                     std::string& contents,
                     off_t limit,
                     struct stat* status) {
  contents.clear();
  struct stat own {};
  struct stat& fileStatus = status != nullptr ? *status : own;
  // A path descriptor opens nothing: a device's driver, a FIFO or a file system's open handler
  // is reached only by the second open, and only for the regular file the first one names.
  const FileDescriptor path(::openat(directoryFd, name, O_PATH | O_CLOEXEC));
  // `status` is filled even when the file is then refused for its type or size.
  if (!path.valid() || ::fstat(path.get(), &fileStatus) != 0 || !S_ISREG(fileStatus.st_mode) ||
      fileStatus.st_size > limit) {
    return false;
  }
  const std::string reopened = "/proc/self/fd/" + std::to_string(path.get());
  const FileDescriptor file(::open(reopened.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // The limit applies again while reading, because a file may grow after fstat or, as in procfs,
  // report size 0.
  return file.valid() && readAll(file.get(), contents, static_cast<std::size_t>(limit));
}

}  // namespace proctor
