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

// Opens `name` (relative to the directory open as `directoryFd`, or AT_FDCWD; symbolic links
// followed) with O_NONBLOCK, and reads it when fstat says it is a regular file of at most
// `limit` bytes; a file that grows past `limit` while read is tooLarge too.
RegularFileRead readRegularFile(int directoryFd, const char* name, std::size_t limit);

}  // namespace proctor
