// Reading small files whole: /proc entries, and files that other programs control.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "base/regular_file.h"

namespace proctor {

// An owned file descriptor, closed with the object.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }

 private:
  int m_fd;
};

// The whole of `name` (relative to `directoryFd`, or AT_FDCWD) in `contents`; false when it
// cannot be opened or read.
bool readFile(int directoryFd, const char* name, std::string& contents);

// base/regular_file.h's reader, for the callers that want the status and a flag.
// `status`, when given, receives the file's status as read.
bool readRegularFile(int directoryFd,
                     const char* name,
                     std::string& contents,
                     off_t limit,
                     struct stat* status = nullptr);

}  // namespace proctor
