// "Is this still the same file?": the one identity every cache of file contents keys on.
#pragma once

#include <ctime>
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>

namespace proctor {

// A file as it was when something was learnt from it: the same identity, the same contents
// (a write changes the modification time, a rename over it the inode, a change of mode or owner
// the status-change time).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  mode_t mode = 0;
  uid_t owner = 0;

  static FileIdentity of(const struct stat& status);
  static FileIdentity of(const struct statx& status);

  friend bool operator==(const FileIdentity& left, const FileIdentity& right);
  friend bool operator<(const FileIdentity& left, const FileIdentity& right);
};

// The identity of `name` relative to the directory open as `directoryFd` (AT_FDCWD, or an empty
// name for the descriptor itself), symbolic links followed unless `flags` holds
// AT_SYMLINK_NOFOLLOW. It comes from what the kernel already holds (AT_STATX_DONT_SYNC): a network
// or FUSE file system is not asked, so a stalled one cannot hold the caller. None when the file
// cannot be reached.
std::optional<FileIdentity> fileIdentityAt(int directoryFd, const char* name, int flags = 0);

}  // namespace proctor
