// A FUSE file system that answers lookups but never answers some calls, the way a hostile
// user's file system can: `silent_file_system [--program FILE] MOUNT_POINT`, mounted in the
// foreground until killed.
//   /stuck.desktop   a regular file whose open never returns
//   /silent          anything at or below it: its lookup never returns
//   /program         with --program: FILE's contents, executable, until SIGUSR1; from then on
//                    no call of any kind returns (it writes "stopped" to its standard output
//                    when that begins)
#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

namespace {

std::string g_program;
// Set by the signal handler, read by the file system's threads: lock-free, so safe in both.
std::atomic<bool> g_stopped{false};

[[noreturn]] void neverAnswer() {
  for (;;) {
    ::pause();
  }
}

void neverAnswerOnceStopped() {
  if (g_stopped.load()) {
    neverAnswer();
  }
}

int attributes(const char* path, struct stat* status, fuse_file_info*) {
  neverAnswerOnceStopped();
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
  if (name == "/program" && !g_program.empty()) {
    status->st_mode = S_IFREG | 0755;
    status->st_nlink = 1;
    status->st_size = static_cast<off_t>(g_program.size());
    return 0;
  }
  return -ENOENT;
}

int openFile(const char* path, fuse_file_info*) {
  neverAnswerOnceStopped();
  if (std::string_view(path) == "/program" && !g_program.empty()) {
    return 0;
  }
  neverAnswer();
}

int readFile(const char*, char* buffer, std::size_t size, off_t offset, fuse_file_info*) {
  neverAnswerOnceStopped();
  if (offset >= static_cast<off_t>(g_program.size())) {
    return 0;
  }
  const std::size_t count = std::min(size, g_program.size() - static_cast<std::size_t>(offset));
  std::memcpy(buffer, g_program.data() + offset, count);
  return static_cast<int>(count);
}

bool readWhole(const char* path, std::string& contents) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char chunk[65536];
  ssize_t count = 0;
  while ((count = ::read(fd, chunk, sizeof chunk)) > 0) {
    contents.append(chunk, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return count == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--program") {
    if (!readWhole(argv[2], g_program)) {
      return 2;
    }
    // Says so once stopped: the test goes on only when no further call can be answered.
    std::signal(SIGUSR1, [](int) {
      g_stopped.store(true);
      constexpr char kStopped[] = "stopped\n";
      [[maybe_unused]] const ssize_t written =
          ::write(STDOUT_FILENO, kStopped, sizeof kStopped - 1);
    });
    argv += 2;
    argc -= 2;
  }
  if (argc != 2) {
    return 2;
  }
  fuse_operations operations{};
  operations.getattr = attributes;
  operations.open = openFile;
  operations.read = readFile;
  char name[] = "silent_file_system";
  char foreground[] = "-f";
  char* arguments[] = {name, foreground, argv[1], nullptr};
  return fuse_main(3, arguments, &operations, nullptr);
}
