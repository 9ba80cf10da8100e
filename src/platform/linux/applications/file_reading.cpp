/*
 * Reads whole files into strings, relative to a directory descriptor, and closes descriptors
 * through an owning type.
 */
#include "platform/linux/applications/file_reading.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

namespace proctor {

namespace {

// Reads until end of file rather than up to a reported size, which is zero for many /proc files.
// On failure `contents` keeps what was read so far.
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
    // Tested before appending, so exactly `limit` bytes still pass.
    if (contents.size() + static_cast<std::size_t>(count) > limit) {
      return false;
    }
    contents.append(chunk.data(), static_cast<std::size_t>(count));
  }
}

}  // namespace

// The source is left with -1, so only one destructor closes the descriptor.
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
  RegularFileRead read =
      proctor::readRegularFile(directoryFd, name, static_cast<std::size_t>(limit));
  // Status and contents are handed over even when the read failed; only the return value tells.
  if (status != nullptr) {
    *status = read.status;
  }
  contents = std::move(read.contents);
  return static_cast<bool>(read);
}

}  // namespace proctor
