#include "ui/shell_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/output.h"

namespace proctor {
namespace {

std::vector<std::filesystem::path> moduleDirectories() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return {};
  }
  const auto directory = executable.parent_path();
  return {directory, (directory / PROCTOR_MODULE_DIR_FROM_BINDIR).lexically_normal()};
}

}  // namespace

void* loadShellModuleEntry(const char* fileName, const char* symbol) {
  for (const auto& directory : moduleDirectories()) {
    const auto path = directory / fileName;
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
      continue;
    }
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      sendLog("Cannot load " + path.string() + ": " + dlerror(), LogLevel::error);
      return nullptr;
    }
    void* entry = dlsym(module, symbol);
    if (entry == nullptr) {
      sendLog("Cannot find " + std::string(symbol) + " in " + path.string(), LogLevel::error);
    }
    return entry;
  }
  sendLog("Cannot find " + std::string(fileName) + " beside the agent or in its module directory",
          LogLevel::error);
  return nullptr;
}

}  // namespace proctor
