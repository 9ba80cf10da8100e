#include "platform/fake/fake_main_queue.h"

#include <optional>
#include <utility>

namespace proctor {

class FakeMainQueue::FakeTimer final : public RepeatingTimer {
 public:
  FakeTimer(std::weak_ptr<FakeMainQueue*> queue, int id) : m_queue(std::move(queue)), m_id(id) {}
  ~FakeTimer() override {
    if (auto queue = m_queue.lock()) {
      std::lock_guard lock((*queue)->m_mutex);
      (*queue)->m_timers.erase(m_id);
    }
  }

 private:
  std::weak_ptr<FakeMainQueue*> m_queue;
  int m_id;
};

FakeMainQueue::FakeMainQueue() : m_self(std::make_shared<FakeMainQueue*>(this)) {}

FakeMainQueue::~FakeMainQueue() = default;

void FakeMainQueue::post(std::function<void()> task) {
  std::lock_guard lock(m_mutex);
  m_tasks.push_back(std::move(task));
}

std::unique_ptr<RepeatingTimer> FakeMainQueue::startRepeatingTimer(
    std::chrono::milliseconds interval,
    std::function<void()> action) {
  std::lock_guard lock(m_mutex);
  const int id = m_nextTimerId++;
  m_timers.emplace(id, TimerState{interval, m_now + interval, std::move(action)});
  return std::make_unique<FakeTimer>(m_self, id);
}

bool FakeMainQueue::runsTasksOnCurrentThread() const {
  return std::this_thread::get_id() == m_thread;
}

std::size_t FakeMainQueue::runPending() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(m_mutex);
      if (m_tasks.empty()) {
        return ran;
      }
      task = std::move(m_tasks.front());
      m_tasks.pop_front();
    }
    task();
    ++ran;
  }
}

void FakeMainQueue::advance(std::chrono::milliseconds duration) {
  const auto end = m_now + duration;
  runPending();
  for (;;) {
    std::function<void()> action;
    {
      std::lock_guard lock(m_mutex);
      std::optional<int> due;
      for (const auto& [id, timer] : m_timers) {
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
      action = timer.action;
    }
    action();
    runPending();
  }
  m_now = end;
}

std::size_t FakeMainQueue::pendingCount() const {
  std::lock_guard lock(m_mutex);
  return m_tasks.size();
}

std::size_t FakeMainQueue::activeTimerCount() const {
  std::lock_guard lock(m_mutex);
  return m_timers.size();
}

}  // namespace proctor
