/*
 * Runs the Qt main queue under a real event loop: tasks posted from several threads must run on
 * the main thread in each poster's order, and a repeating timer must stop once its handle is
 * destroyed. The fixture creates the application and the queue on the test's thread, and posted
 * work runs while exec() spins the loop. A 10-second fallback exits with 1, so a lost task fails
 * the test instead of hanging it.
 */
#include "platform/linux/main_queue/qt_main_queue.h"

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace proctor {
namespace {

using namespace std::chrono_literals;

class QtMainQueueTest : public ::testing::Test {
 protected:
  // QCoreApplication keeps references to these, so they are members declared before it and outlive
  // it.
  int m_argc = 1;
  char m_name[8] = "test";
  char* m_argv[2] = {m_name, nullptr};
  QCoreApplication m_application{m_argc, m_argv};
  QtMainQueue m_queue;
};

TEST_F(QtMainQueueTest, TasksPostedFromOtherThreadsRunOnTheMainThreadInOrderPerThread) {
  const auto mainThread = std::this_thread::get_id();
  constexpr int kThreads = 4;
  constexpr int kTasksPerThread = 500;
  std::vector<std::vector<int>> seen(kThreads);
  // Plain variables are enough, as only tasks on the main thread change them; the posters write
  // just the atomic flag.
  int total = 0;
  bool allOnMainThread = true;
  std::atomic<bool> postersOnMainThread = false;

  std::vector<std::thread> posters;
  for (int thread = 0; thread < kThreads; ++thread) {
    posters.emplace_back([&, thread] {
      postersOnMainThread = postersOnMainThread || m_queue.runsTasksOnCurrentThread();
      for (int i = 0; i < kTasksPerThread; ++i) {
        m_queue.post([&, thread, i] {
          allOnMainThread = allOnMainThread && std::this_thread::get_id() == mainThread &&
                            m_queue.runsTasksOnCurrentThread();
          seen[thread].push_back(i);
          if (++total == kThreads * kTasksPerThread) {
            QCoreApplication::quit();
          }
        });
      }
    });
  }
  QTimer::singleShot(10s, [] { QCoreApplication::exit(1); });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  for (auto& poster : posters) {
    poster.join();
  }

  EXPECT_TRUE(allOnMainThread);
  EXPECT_FALSE(postersOnMainThread);
  for (const auto& perThread : seen) {
    ASSERT_EQ(perThread.size(), static_cast<std::size_t>(kTasksPerThread));
    EXPECT_TRUE(std::is_sorted(perThread.begin(), perThread.end()));
  }
}

TEST_F(QtMainQueueTest, RepeatingTimerFiresUntilDestroyed) {
  int fired = 0;
  std::unique_ptr<RepeatingTimer> timer;
  timer = m_queue.startRepeatingTimer(5ms, [&] {
    if (++fired == 3) {
      // Destroys the timer inside its own callback. The 30 ms that follow leave room for about six
      // more ticks, which would raise the count above 3.
      timer.reset();
      QTimer::singleShot(30ms, [] { QCoreApplication::quit(); });
    }
  });
  QTimer::singleShot(10s, [] { QCoreApplication::exit(1); });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_EQ(fired, 3);
}

}  // namespace
}  // namespace proctor
