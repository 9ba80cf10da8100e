// The running executable's directory, for the files installed or bundled beside it, and a file
// check. Plain system calls rather than std::filesystem, whose code would otherwise stay resident
// in every agent for these few looks at start.
#pragma once

#include <optional>
#include <string>

namespace proctor {

// The target of the symbolic link `name`, relative to the directory open as `directoryFd`
// (AT_FDCWD: the working directory; ignored for an absolute name), however long; nothing when
// it is not a link or cannot be read.
std::optional<std::string> linkTarget(int directoryFd, const char* name);

// The directory of the running executable, from /proc/self/exe, without a trailing slash (the
// root is ""); nothing when the link cannot be read.
std::optional<std::string> executableDirectory();

// `path` without its last component: "/opt/agent/bin" gives "/opt/agent", "/bin" gives "".
std::string parentDirectory(const std::string& path);

// Whether `path` names a regular file, following symbolic links.
bool isRegularFile(const std::string& path);

}  // namespace proctor
