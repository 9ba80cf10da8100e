// The agent's main thread: work posted to it from any thread, and repeating timers on it.
#pragma once

#include <cassert>
#include <chrono>
#include <functional>
#include <memory>

#include "base/main_thread.h"

namespace proctor {

// Stops its timer when destroyed.
class RepeatingTimer {
 public:
  virtual ~RepeatingTimer() = default;
};

class MainQueue {
 public:
  virtual ~MainQueue() = default;

  // Runs `task` on the main thread after every task posted before it. Callable from any thread;
  // never runs `task` inside the call.
  virtual void post(std::function<void()> task) = 0;

  // Runs `action` on the main thread every `interval`, the first time one interval from now.
  // Call on the main thread.
  [[nodiscard]] virtual std::unique_ptr<RepeatingTimer> startRepeatingTimer(
      std::chrono::milliseconds interval,
      std::function<void()> action) = 0;

  // Whether the caller runs on the queue's thread, the main thread. Callable from any thread.
  virtual bool runsTasksOnCurrentThread() const = 0;
};

// Stops a debug or sanitizer build when an entry point documented "main thread" is called from
// another thread; compiles to nothing in a release build. Either way the thread-safety analysis
// takes the main thread as held from here on (base/main_thread.h).
#define PROCTOR_ASSERT_MAIN_THREAD(queue) \
  (assert((queue).runsTasksOnCurrentThread()), ::proctor::kMainThread.assertHeld())

}  // namespace proctor
