/*
 * Finds a shared library beside the executable or in the module directory, opens it and looks up
 * one entry point, logging whichever step fails.
 */
#include "ui/shell_module.h"

#include <dlfcn.h>

#include <string>
#include <vector>

#include "base/file_paths.h"
#include "base/output.h"

namespace proctor {
namespace {

std::vector<std::string> moduleDirectories() {
  const auto directory = executableDirectory();
  if (!directory) {
    // An empty list skips the search loop, so the caller logs that the file was not found.
    return {};
  }
  return {*directory, *directory + "/" + PROCTOR_MODULE_DIR_FROM_BINDIR};
}

}  // namespace

void* loadShellModuleEntry(const char* fileName, const char* symbol) {
  for (const auto& directory : moduleDirectories()) {
    const std::string path = directory + "/" + fileName;
    if (!isRegularFile(path)) {
      continue;
    }
    // RTLD_NOW makes an unresolved symbol fail here, not at a later call.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      sendLog("Cannot load " + path + ": " + dlerror(), LogLevel::error);
      // The first file found decides: the second directory is not tried after a failed load.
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
