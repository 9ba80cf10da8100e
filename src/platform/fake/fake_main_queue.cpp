/*
 * Stores tasks and timers and runs them only inside runPending and advance, on the calling thread.
 * Virtual time jumps from one firing to the next, with the task queue drained in between. A timer
 * stays registered until its handle is destroyed, so whoever starts one must keep the handle.
 */
#include "platform/fake/fake_main_queue.h"

#include <optional>
#include <utility>

namespace proctor {

class FakeMainQueue::FakeTimer final : public RepeatingTimer {
 public:
  FakeTimer(FakeMainQueue& queue, int id)
      : m_queue(queue), m_queueAlive(queue.m_lifetime.token()), m_id(id) {}
  ~FakeTimer() override {
    // Checked before m_queue is touched, since that reference dangles once the queue is gone.
    if (m_queueAlive.alive()) {
      MutexLock lock(m_queue.m_mutex);
      m_queue.m_timers.erase(m_id);
    }
  }

 private:
  FakeMainQueue& m_queue;
  LivenessToken m_queueAlive;
  int m_id;
};

FakeMainQueue::FakeMainQueue() = default;

FakeMainQueue::~FakeMainQueue() = default;

void FakeMainQueue::post(std::function<void()> task) {
  MutexLock lock(m_mutex);
  m_tasks.push_back(std::move(task));
}

std::unique_ptr<RepeatingTimer> FakeMainQueue::startRepeatingTimer(
    std::chrono::milliseconds interval,
    std::function<void()> action) {
  MutexLock lock(m_mutex);
  const int id = m_nextTimerId++;
  m_timers.emplace(id, TimerState{interval, m_now + interval, std::move(action)});
  return std::make_unique<FakeTimer>(*this, id);
}

bool FakeMainQueue::runsTasksOnCurrentThread() const {
  return std::this_thread::get_id() == m_thread;
}

std::size_t FakeMainQueue::runPending() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lock(m_mutex);
      if (m_tasks.empty()) {
        return ran;
      }
      task = std::move(m_tasks.front());
      m_tasks.pop_front();
    }
    // Runs unlocked, so the task can post more; the loop picks those up too.
    task();
    ++ran;
  }
}

void FakeMainQueue::advance(std::chrono::milliseconds duration) {
  const auto end = m_now + duration;
  // Tasks already queued run before time moves, so a timer they start counts from the old time.
  runPending();
  for (;;) {
    std::function<void()> action;
    {
      MutexLock lock(m_mutex);
      std::optional<int> due;
      for (const auto& [id, timer] : m_timers) {
        // The strict comparison lets the lowest id win a tie. With timers of 30 and 50 ms,
        // advancing 100 from 0 fires at 30, 50, 60, 90 and 100.
        if (timer.nextFire <= end && (!due || timer.nextFire < m_timers.at(*due).nextFire)) {
          due = id;
        }
      }
      if (!due) {
        break;
      }
      auto& timer = m_timers.at(*due);
      m_now = timer.nextFire;
      timer.nextFire += timer.interval;
      // A copy, because the action may destroy its own timer and so erase this entry.
      action = timer.action;
    }
    action();
    runPending();
  }
  m_now = end;
}

std::size_t FakeMainQueue::pendingCount() const {
  MutexLock lock(m_mutex);
  return m_tasks.size();
}

std::size_t FakeMainQueue::activeTimerCount() const {
  MutexLock lock(m_mutex);
  return m_timers.size();
}

}  // namespace proctor
