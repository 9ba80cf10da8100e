// The main thread as a capability of Clang's thread-safety analysis: state that only the main
// thread may touch is GUARDED_BY(kMainThread), functions that must run there are
// REQUIRES(kMainThread), and the analysis rejects any access from a function that neither
// requires it nor asserted it. Like a mutex, but nothing is locked: the capability is held by
// the one thread that runs the main queue's tasks, from the moment that thread asserts it.
#pragma once

#include "base/thread_annotations.h"

namespace proctor {

class CAPABILITY("main thread") MainThread {
 public:
  // Tells the analysis that the caller runs on the main thread, for the rest of its scope. The
  // runtime check belongs to whoever knows the main thread: PROCTOR_ASSERT_MAIN_THREAD
  // (platform/main_queue.h) checks with the main queue first. Called alone, it records a
  // contract the code cannot check, such as a completion that its caller runs on the main
  // thread; say which beside it.
  void assertHeld() const ASSERT_CAPABILITY(this) {}
};

// The one main thread of the process.
inline constexpr MainThread kMainThread;

}  // namespace proctor
