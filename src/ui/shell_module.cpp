#include "ui/shell_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/output.h"

namespace proctor {
namespace {

// Plain system calls rather than std::filesystem, whose code would stay resident in every agent
// for this one look.
std::vector<std::string> moduleDirectories() {
  std::array<char, 4096> executable{};
  const ssize_t length = ::readlink("/proc/self/exe", executable.data(), executable.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= executable.size()) {
    return {};
  }
  std::string directory(executable.data(), static_cast<std::size_t>(length));
  directory.erase(directory.rfind('/'));
  return {directory, directory + "/" + PROCTOR_MODULE_DIR_FROM_BINDIR};
}

bool exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

void* loadShellModuleEntry(const char* fileName, const char* symbol) {
  for (const auto& directory : moduleDirectories()) {
    const std::string path = directory + "/" + fileName;
    if (!exists(path)) {
      continue;
    }
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      sendLog("Cannot load " + path + ": " + dlerror(), LogLevel::error);
      return nullptr;
    }
    void* entry = dlsym(module, symbol);
    if (entry == nullptr) {
      sendLog("Cannot find " + std::string(symbol) + " in " + path, LogLevel::error);
    }
    return entry;
  }
  sendLog("Cannot find " + std::string(fileName) + " beside the agent or in its module directory",
          LogLevel::error);
  return nullptr;
}

}  // namespace proctor
