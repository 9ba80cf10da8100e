#include "platform/linux/main_queue/qt_main_queue.h"

#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>

#include "base/mutex.h"

namespace proctor {

namespace {

class QtRepeatingTimer final : public RepeatingTimer {
 public:
  QtRepeatingTimer(std::chrono::milliseconds interval, std::function<void()> action)
      : m_timer(new QTimer) {
    m_timer->setInterval(interval);
    m_timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(m_timer, &QTimer::timeout, [action = std::move(action)] { action(); });
    m_timer->start();
  }

  // The timer may be destroyed from inside its own action, so Qt deletes it once the signal
  // has returned.
  ~QtRepeatingTimer() override {
    m_timer->stop();
    m_timer->deleteLater();
  }

 private:
  QTimer* m_timer;
};

}  // namespace

struct QtMainQueue::Impl {
  Impl() : wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wakeFd < 0) {
      throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    notifier = std::make_unique<QSocketNotifier>(wakeFd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { runPosted(); });
  }

  ~Impl() {
    notifier.reset();
    close(wakeFd);
  }

  void wake() const {
    const std::uint64_t one = 1;
    while (write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void runPosted() {
    std::uint64_t count = 0;
    while (read(wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::deque<std::function<void()>> batch;
    {
      MutexLock lock(mutex);
      batch.swap(tasks);
    }
    for (auto& task : batch) {
      task();
    }
  }

  int wakeFd;
  const std::thread::id thread = std::this_thread::get_id();
  std::unique_ptr<QSocketNotifier> notifier;
  Mutex mutex;
  std::deque<std::function<void()>> tasks GUARDED_BY(mutex);
};

QtMainQueue::QtMainQueue() : m_impl(std::make_unique<Impl>()) {}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::post(std::function<void()> task) {
  {
    MutexLock lock(m_impl->mutex);
    m_impl->tasks.push_back(std::move(task));
  }
  m_impl->wake();
}

std::unique_ptr<RepeatingTimer> QtMainQueue::startRepeatingTimer(std::chrono::milliseconds interval,
                                                                 std::function<void()> action) {
  return std::make_unique<QtRepeatingTimer>(interval, std::move(action));
}

bool QtMainQueue::runsTasksOnCurrentThread() const {
  return std::this_thread::get_id() == m_impl->thread;
}

}  // namespace proctor
