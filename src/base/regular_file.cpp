/*
 * Reads files into a string through one shared loop, with two entry points that differ in how far
 * they distrust the file. The guarded one opens a name as a path descriptor, checks type and size
 * on it, reopens that same file for reading and reads up to the limit; each failure becomes a
 * problem with an errno where one applies. The other opens directly and reads to the end,
 * returning a plain errno.
 */
#include "base/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/file_descriptor.h"

namespace proctor {

namespace {

// Uses a larger unit only when it divides evenly, so no rounding misstates a limit: 2097152 gives
// "2 MiB", 1536 gives "1536 bytes".
std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kMebibyte = std::size_t{1024} * 1024;
  if (bytes >= kMebibyte && bytes % kMebibyte == 0) {
    return std::to_string(bytes / kMebibyte) + " MiB";
  }
  if (bytes >= 1024 && bytes % 1024 == 0) {
    return std::to_string(bytes / 1024) + " KiB";
  }
  return std::to_string(bytes) + " bytes";
}

// Appends what `fd` holds to `contents`: 0, or the errno of the read that failed; EFBIG once it
// holds more than `limit` bytes.
int readAll(int fd, std::string& contents, std::size_t limit) {
  std::array<char, 16384> chunk;
  for (;;) {
    const ssize_t count = ::read(fd, chunk.data(), chunk.size());
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return errno;
    }
    if (count == 0) {
      return 0;
    }
    // Tested before appending, so `contents` never exceeds `limit`; a file of exactly `limit`
    // bytes still passes.
    if (contents.size() + static_cast<std::size_t>(count) > limit) {
      return EFBIG;
    }
    contents.append(chunk.data(), static_cast<std::size_t>(count));
  }
}

}  // namespace

std::string RegularFileRead::describe(std::size_t limit) const {
  switch (problem) {
    case Problem::none:
      return {};
    case Problem::cannotOpen:
    case Problem::cannotRead:
      return std::string("cannot be read: ") + std::strerror(error);
    case Problem::notRegular:
      return "is not a regular file";
    case Problem::tooLarge:
      return "is larger than " + sizeText(limit);
  }
  return {};
}

RegularFileRead readRegularFile(int directoryFd, const char* name, std::size_t limit) {
  RegularFileRead read;
  // Clearing `contents` drops what a failed or oversized read had already appended.
  const auto fail = [&](RegularFileRead::Problem problem, int error = 0) {
    read.problem = problem;
    read.error = error;
    read.contents.clear();
  };
  // A path descriptor opens nothing: a device's driver, a FIFO or a file system's open handler
  // is reached only by the second open, and only for the regular file the first one names.
  const int path = ::openat(directoryFd, name, O_PATH | O_CLOEXEC);
  if (path < 0) {
    fail(RegularFileRead::Problem::cannotOpen, errno);
    return read;
  }
  const bool checked = ::fstat(path, &read.status) == 0;
  const int statusError = errno;
  int descriptor = -1;
  if (!checked) {
    fail(RegularFileRead::Problem::cannotOpen, statusError);
  } else if (!S_ISREG(read.status.st_mode)) {
    fail(RegularFileRead::Problem::notRegular);
  } else if (static_cast<std::size_t>(read.status.st_size) > limit) {
    fail(RegularFileRead::Problem::tooLarge);
  } else {
    // Going through the descriptor rather than `name` reaches the very file that was checked, even
    // if the name now points elsewhere. `path` must therefore stay open until this open returns.
    const std::string reopened = "/proc/self/fd/" + std::to_string(path);
    descriptor = ::open(reopened.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
      fail(RegularFileRead::Problem::cannotOpen, errno);
    }
  }
  ::close(path);
  if (descriptor >= 0) {
    if (const int error = readAll(descriptor, read.contents, limit); error == EFBIG) {
      fail(RegularFileRead::Problem::tooLarge);
    } else if (error != 0) {
      fail(RegularFileRead::Problem::cannotRead, error);
    }
    ::close(descriptor);
  }
  return read;
}

int readKernelFile(int directoryFd, const char* name, std::string& contents) {
  contents.clear();
  const FileDescriptor file(::openat(directoryFd, name, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    return errno;
  }
  // With SIZE_MAX the limit is never hit. If a read fails midway, the bytes read before it stay in
  // `contents`.
  return readAll(file.get(), contents, SIZE_MAX);
}

}  // namespace proctor
