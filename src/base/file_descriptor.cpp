/*
 * Moving a descriptor leaves -1 behind, which the destructor skips, so it is closed once.
 */
#include "base/file_descriptor.h"

#include <unistd.h>

#include <utility>

namespace proctor {

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)) {}

FileDescriptor::~FileDescriptor() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
}

}  // namespace proctor
