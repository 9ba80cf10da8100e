// A main queue that a test drains by hand and whose timers run in virtual time.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/lifetime_guard.h"
#include "base/mutex.h"
#include "platform/main_queue.h"

namespace proctor {

class FakeMainQueue final : public MainQueue {
 public:
  FakeMainQueue();
  ~FakeMainQueue() override;

  void post(std::function<void()> task) override;
  std::unique_ptr<RepeatingTimer> startRepeatingTimer(std::chrono::milliseconds interval,
                                                      std::function<void()> action) override;
  // The main thread is the one that created the queue.
  bool runsTasksOnCurrentThread() const override;

  // Runs queued tasks, also those they post, until none is left. Returns how many ran.
  std::size_t runPending();
  // Moves virtual time on by `duration`: each timer due fires in time order, and the tasks
  // posted so far run after each firing.
  void advance(std::chrono::milliseconds duration);
  std::chrono::milliseconds now() const { return m_now; }
  std::size_t pendingCount() const;
  std::size_t activeTimerCount() const;

 private:
  struct TimerState {
    std::chrono::milliseconds interval;
    std::chrono::milliseconds nextFire;
    std::function<void()> action;
  };
  class FakeTimer;

  mutable Mutex m_mutex;
  std::deque<std::function<void()>> m_tasks GUARDED_BY(m_mutex);
  std::map<int, TimerState> m_timers GUARDED_BY(m_mutex);
  int m_nextTimerId GUARDED_BY(m_mutex) = 0;
  std::chrono::milliseconds m_now{0};
  const std::thread::id m_thread = std::this_thread::get_id();
  // Last, so destroyed first: timers that outlive the queue no longer reach it.
  LifetimeGuard m_lifetime;
};

}  // namespace proctor
