// A main queue for tests where work arrives from other threads: the test thread runs the posted
// tasks itself while it waits for a condition. Timers run in virtual time, as in FakeMainQueue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/fake/fake_main_queue.h"
#include "platform/main_queue.h"

namespace proctor::testing {

class WaitableMainQueue final : public MainQueue {
 public:
  void post(std::function<void()> task) override;
  std::unique_ptr<RepeatingTimer> startRepeatingTimer(std::chrono::milliseconds interval,
                                                      std::function<void()> action) override;
  bool runsTasksOnCurrentThread() const override { return m_queue.runsTasksOnCurrentThread(); }

  // Runs posted tasks on the calling thread until `done` holds; false when `timeout` passes
  // first. The calling thread is the main thread while it runs.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Runs the tasks posted so far (and those they post).
  void runPending() { m_queue.runPending(); }
  // Moves virtual time on, firing the timers due.
  void advance(std::chrono::milliseconds duration) { m_queue.advance(duration); }

 private:
  FakeMainQueue m_queue;
  std::mutex m_mutex;
  std::condition_variable m_posted;
  std::uint64_t m_postCount = 0;
};

}  // namespace proctor::testing
