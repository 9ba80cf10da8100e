// A FUSE file system that answers lookups but never answers some calls, the way a hostile
// user's file system can: mounted at argv[1] in the foreground until killed.
//   /stuck.desktop   a regular file whose open never returns
//   /silent          anything at or below it: its lookup never returns
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

[[noreturn]] void neverAnswer() {
  for (;;) {
    ::pause();
  }
}

int attributes(const char* path, struct stat* status, fuse_file_info*) {
  const std::string_view name = path;
  std::memset(status, 0, sizeof *status);
  if (name == "/") {
    status->st_mode = S_IFDIR | 0755;
    status->st_nlink = 2;
    return 0;
  }
  if (name == "/stuck.desktop") {
    status->st_mode = S_IFREG | 0644;
    status->st_nlink = 1;
    status->st_size = 64;
    return 0;
  }
  if (name.starts_with("/silent")) {
    neverAnswer();
  }
  return -ENOENT;
}

int openFile(const char*, fuse_file_info*) {
  neverAnswer();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    return 2;
  }
  fuse_operations operations{};
  operations.getattr = attributes;
  operations.open = openFile;
  char name[] = "silent_file_system";
  char foreground[] = "-f";
  char* arguments[] = {name, foreground, argv[1], nullptr};
  return fuse_main(3, arguments, &operations, nullptr);
}
