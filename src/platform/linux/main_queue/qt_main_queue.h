// The main queue over Qt's event loop on the thread that created it.
#pragma once

#include <memory>

#include "platform/main_queue.h"

namespace proctor {

// Posted tasks live in a mutex-guarded list of our own; other threads only write to an eventfd
// that a QSocketNotifier watches, so no Qt object is touched off the main thread.
class QtMainQueue final : public MainQueue {
 public:
  // Call on the main thread once the Qt application object exists.
  QtMainQueue();
  ~QtMainQueue() override;

  void post(std::function<void()> task) override;
  std::unique_ptr<RepeatingTimer> startRepeatingTimer(std::chrono::milliseconds interval,
                                                      std::function<void()> action) override;
  bool runsTasksOnCurrentThread() const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace proctor
