#include "base/file_paths.h"

#include <unistd.h>

#include <array>
#include <sys/stat.h>

namespace proctor {

std::optional<std::string> executableDirectory() {
  std::array<char, 4096> executable{};
  const ssize_t length = ::readlink("/proc/self/exe", executable.data(), executable.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= executable.size()) {
    return std::nullopt;
  }
  return parentDirectory(std::string(executable.data(), static_cast<std::size_t>(length)));
}

std::string parentDirectory(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool isRegularFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace proctor
