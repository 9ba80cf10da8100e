// Work that may block in the kernel for ever (a read from a file system that stopped answering)
// run on a thread of its own, waited for at most a given time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/mutex.h"

namespace proctor {

enum class WorkOutcome {
  done,        // the task returned within its time
  abandoned,   // it did not: its thread was given up and ends whenever the task returns
  unavailable  // too many threads are given up, or none could be started: the task never ran
};

// One caller thread at a time. A task that overruns is abandoned together with its thread and
// the next task gets a fresh thread, so a task must own whatever it touches (capture by value or
// by shared_ptr): an abandoned one outlives the call that started it and the worker itself.
class AbandonableWorker {
 public:
  // At most `maxAbandoned` threads are left waiting at once; beyond that, tasks are not run
  // until one of them returns.
  explicit AbandonableWorker(std::size_t maxAbandoned);
  ~AbandonableWorker();
  AbandonableWorker(const AbandonableWorker&) = delete;
  AbandonableWorker& operator=(const AbandonableWorker&) = delete;

  WorkOutcome run(std::function<void()> task, std::chrono::milliseconds limit);

 private:
  struct Thread;
  struct Census;

  const std::size_t m_maxAbandoned;
  std::shared_ptr<Census> m_census;
  std::shared_ptr<Thread> m_thread;
};

}  // namespace proctor
