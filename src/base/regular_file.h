// Reading a file that another program or the candidate may control: it may be a FIFO that never
// answers, a device or huge, so it is opened without blocking, checked to be a regular file and
// read only up to a bound.
#pragma once

#include <cstddef>
#include <string>
#include <sys/stat.h>

namespace proctor {

struct RegularFileRead {
  enum class Problem { none, cannotOpen, notRegular, tooLarge, cannotRead };

  Problem problem = Problem::none;
  // The errno of cannotOpen and cannotRead.
  int error = 0;
  // The file's status as opened; meaningful unless the file could not be opened.
  struct stat status {};
  // The whole file when there is no problem; empty otherwise.
  std::string contents;

  explicit operator bool() const { return problem == Problem::none; }
  // "cannot be read: <reason>", "is not a regular file" or "is larger than <limit>": reads after
  // the file's name.
  std::string describe(std::size_t limit) const;
};

// Reads `name` (relative to the directory open as `directoryFd`, or AT_FDCWD; symbolic links
// followed) when it is a regular file of at most `limit` bytes, opened without blocking; the
// check is made on a path descriptor, before anything is opened for reading, so a device or a
// FIFO is never opened. A file that grows past `limit` while read is tooLarge too. Needs /proc.
RegularFileRead readRegularFile(int directoryFd, const char* name, std::size_t limit);

// Reads a file the kernel makes from what it holds (a /proc entry) whole into `contents`,
// reusing its storage: such a file neither blocks nor is a device, and shows size 0 whatever it
// holds, so it is opened at once and read without bound. The errno of the call that failed; 0
// when read whole.
[[nodiscard]] int readKernelFile(int directoryFd, const char* name, std::string& contents);

}  // namespace proctor
