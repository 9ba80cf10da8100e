/*
 * Reduces stat and statx results to the same fields, so that identities from either source can be
 * compared.
 */
#include "base/file_identity.h"

#include <fcntl.h>

#include <sys/sysmacros.h>
#include <tuple>

namespace proctor {

namespace {

// Both operators compare this tuple of references, so equality and ordering agree on which fields
// count; a field added to the struct must be added here too. timespec has no comparison operators,
// hence its separate parts.
auto fieldsOf(const FileIdentity& file) {
  return std::tie(file.device, file.inode, file.size, file.modified.tv_sec, file.modified.tv_nsec,
                  file.changed.tv_sec, file.changed.tv_nsec, file.mode, file.owner);
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& status) {
  return {status.st_dev,  status.st_ino,  status.st_size, status.st_mtim,
          status.st_ctim, status.st_mode, status.st_uid};
}

FileIdentity FileIdentity::of(const struct statx& status) {
  // statx reports the device as major and minor numbers; makedev joins them into the form st_dev
  // has.
  return {makedev(status.stx_dev_major, status.stx_dev_minor),
          status.stx_ino,
          static_cast<off_t>(status.stx_size),
          timespec{status.stx_mtime.tv_sec, status.stx_mtime.tv_nsec},
          timespec{status.stx_ctime.tv_sec, status.stx_ctime.tv_nsec},
          status.stx_mode,
          status.stx_uid};
}

bool operator==(const FileIdentity& left, const FileIdentity& right) {
  return fieldsOf(left) == fieldsOf(right);
}

bool operator<(const FileIdentity& left, const FileIdentity& right) {
  return fieldsOf(left) < fieldsOf(right);
}

std::optional<FileIdentity> fileIdentityAt(int directoryFd, const char* name, int flags) {
  struct statx status {};
  // Without AT_EMPTY_PATH, statx fails on an empty name instead of examining `directoryFd` itself.
  const int emptyPath = name[0] == '\0' ? AT_EMPTY_PATH : 0;
  if (::statx(directoryFd, name, flags | emptyPath | AT_STATX_DONT_SYNC, STATX_BASIC_STATS,
              &status) != 0) {
    return std::nullopt;
  }
  return FileIdentity::of(status);
}

}  // namespace proctor
