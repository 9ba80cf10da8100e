// A mutex the thread-safety analysis knows: libstdc++'s std::mutex carries no annotations, so
// state guarded by one of these can say so (GUARDED_BY) and functions that need it held can
// require it (REQUIRES).
#pragma once

#include <mutex>

#include "base/thread_annotations.h"

namespace proctor {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_mutex.lock(); }
  void unlock() RELEASE() { m_mutex.unlock(); }
  // The standard library's Lockable name, which std::try_lock and std::unique_lock call.
  bool try_lock() TRY_ACQUIRE(true) {  // NOLINT(readability-identifier-naming)
    return m_mutex.try_lock();
  }

 private:
  std::mutex m_mutex;
};

// Holds `mutex` for its own lifetime.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
  ~MutexLock() RELEASE() { m_mutex.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_mutex;
};

}  // namespace proctor
