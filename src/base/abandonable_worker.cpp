/*
 * Runs tasks one at a time on a detached thread and waits for each up to a deadline, leaving the
 * thread behind when its task overruns. The caller puts the task in a slot shared with the thread
 * and sleeps until the busy flag clears. A thread that finishes in time serves the next call;
 * after an overrun, the next call starts another. The thread shares ownership of its slot and of
 * the count of abandoned threads, so both can outlive the worker.
 */
#include "base/abandonable_worker.h"

#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>

namespace proctor {

// The threads given up and not yet returned, shared with them.
struct AbandonableWorker::Census {
  Mutex mutex;
  std::size_t abandoned GUARDED_BY(mutex) = 0;
};

// One worker thread and its one task slot, shared between the caller and the thread.
struct AbandonableWorker::Thread {
  Mutex mutex;
  std::condition_variable_any changed;
  std::function<void()> task GUARDED_BY(mutex);
  bool busy GUARDED_BY(mutex) = false;
  bool abandoned GUARDED_BY(mutex) = false;
  bool stopping GUARDED_BY(mutex) = false;

  static void serve(const std::shared_ptr<Thread>& self, const std::shared_ptr<Census>& census) {
    for (;;) {
      std::function<void()> task;
      {
        MutexLock lock(self->mutex);
        while (!self->stopping && !self->busy) {
          self->changed.wait(self->mutex);
        }
        if (self->stopping) {
          return;
        }
        task = std::move(self->task);
      }
      // Runs without the lock, so the caller can time out meanwhile. Nothing catches an exception
      // here, so one thrown by the task would end the process.
      task();
      // The task's captures go here, on this thread, before the caller hears it is done.
      task = nullptr;
      bool abandoned = false;
      {
        MutexLock lock(self->mutex);
        self->busy = false;
        // Read under the same lock that clears `busy`, so caller and thread agree on whether the
        // task was on time.
        abandoned = self->abandoned;
        self->changed.notify_all();
      }
      if (abandoned) {
        const MutexLock lock(census->mutex);
        --census->abandoned;
        return;
      }
    }
  }
};

AbandonableWorker::AbandonableWorker(std::size_t maxAbandoned)
    : m_maxAbandoned(maxAbandoned), m_census(std::make_shared<Census>()) {}

AbandonableWorker::~AbandonableWorker() {
  if (m_thread) {
    const MutexLock lock(m_thread->mutex);
    m_thread->stopping = true;
    m_thread->changed.notify_all();
  }
}

WorkOutcome AbandonableWorker::run(std::function<void()> task, std::chrono::milliseconds limit) {
  if (!m_thread) {
    {
      const MutexLock lock(m_census->mutex);
      // With a maximum of 2, two overrunning tasks are tolerated; the next call is refused until
      // one of their threads returns.
      if (m_census->abandoned >= m_maxAbandoned) {
        return WorkOutcome::unavailable;
      }
    }
    auto thread = std::make_shared<Thread>();
    try {
      std::thread(&Thread::serve, thread, m_census).detach();
    } catch (const std::system_error&) {
      return WorkOutcome::unavailable;
    }
    m_thread = std::move(thread);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    Thread& thread = *m_thread;
    const MutexLock lock(thread.mutex);
    thread.task = std::move(task);
    thread.busy = true;
    thread.changed.notify_all();
    while (thread.busy) {
      // A task that finishes just as the time runs out has cleared `busy` and still counts as
      // done.
      if (thread.changed.wait_until(thread.mutex, deadline) == std::cv_status::timeout &&
          thread.busy) {
        thread.abandoned = true;
        // Counted while the thread's mutex is held: the thread cannot see `abandoned` and subtract
        // itself before it has been added, which would wrap the unsigned count.
        const MutexLock censusLock(m_census->mutex);
        ++m_census->abandoned;
        break;
      }
    }
    if (!thread.abandoned) {
      return WorkOutcome::done;
    }
  }
  // Done after the lock is released, since this may free the mutex along with the slot.
  m_thread.reset();
  return WorkOutcome::abandoned;
}

}  // namespace proctor
