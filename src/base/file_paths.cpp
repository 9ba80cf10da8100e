/*
 * Finds the executable's directory by reading its /proc link and cutting off the last component; a
 * failed read comes back as an empty optional.
 */
#include "base/file_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

namespace proctor {

std::optional<std::string> linkTarget(int directoryFd, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlinkat(directoryFd, name, target.data(), target.size());
    if (length < 0) {
      return std::nullopt;
    }
    // A target that fills the buffer may have been cut short.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    // A 256-byte result is read again with room for 512, then 1024, until space is left over.
    target.resize(target.size() * 2);
  }
}

std::optional<std::string> executableDirectory() {
  const auto executable = linkTarget(AT_FDCWD, "/proc/self/exe");
  if (!executable || executable->empty()) {
    return std::nullopt;
  }
  return parentDirectory(*executable);
}

std::string parentDirectory(const std::string& path) {
  const auto slash = path.rfind('/');
  // A path without any slash also gives "", the same result as for "/bin".
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool isRegularFile(const std::string& path) {
  struct stat status {};
  // A missing file or dangling link makes stat fail and so counts as not regular.
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace proctor
