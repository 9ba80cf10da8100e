/*
 * Adds a post counter and a condition variable to a fake main queue, so that a test thread can
 * sleep until another thread posts and then run the task itself.
 */
#include "support/policy/waitable_main_queue.h"

#include <utility>

#include "support/test_time.h"

namespace proctor::testing {

void WaitableMainQueue::post(std::function<void()> task) {
  m_queue.post(std::move(task));
  {
    std::lock_guard lock(m_mutex);
    ++m_postCount;
  }
  m_posted.notify_all();
}

std::unique_ptr<RepeatingTimer> WaitableMainQueue::startRepeatingTimer(
    std::chrono::milliseconds interval,
    std::function<void()> action) {
  return m_queue.startRepeatingTimer(interval, std::move(action));
}

bool WaitableMainQueue::runUntil(const std::function<bool()>& done,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = deadlineAfter(timeout);
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(m_mutex);
      // The count is taken before the tasks run: a post arriving during runPending or done() then
      // differs from `seen`, and the wait returns at once.
      seen = m_postCount;
    }
    m_queue.runPending();
    if (done()) {
      return true;
    }
    std::unique_lock lock(m_mutex);
    if (!m_posted.wait_until(lock, deadline, [&] { return m_postCount != seen; })) {
      lock.unlock();
      m_queue.runPending();
      return done();
    }
  }
}

}  // namespace proctor::testing
