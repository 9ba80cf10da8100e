// The worker that a task blocked in the kernel cannot hold: a task that overruns is given up
// with its thread, the next one runs on a fresh thread, and no more than the allowed number of
// threads is ever left waiting.
#include "base/abandonable_worker.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

#include "support/test_time.h"

namespace proctor {
namespace {

using namespace std::chrono_literals;

// A pipe whose reader blocks in read(2) until the test writes to it.
class Gate {
 public:
  Gate() { EXPECT_EQ(::pipe(m_fds), 0); }
  ~Gate() {
    ::close(m_fds[0]);
    ::close(m_fds[1]);
  }
  void wait() const {
    char byte = 0;
    EXPECT_EQ(::read(m_fds[0], &byte, 1), 1);
  }
  void open(int waiters) const {
    for (int index = 0; index < waiters; ++index) {
      EXPECT_EQ(::write(m_fds[1], "x", 1), 1);
    }
  }

 private:
  int m_fds[2] = {-1, -1};
};

TEST(AbandonableWorkerTest, ATaskThatBlocksIsGivenUpAndTheRestGoOn) {
  const auto gate = std::make_shared<Gate>();
  const auto returned = std::make_shared<std::atomic<int>>(0);
  AbandonableWorker worker(2);
  const auto blocked = [gate, returned] {
    gate->wait();
    ++*returned;
  };
  int ran = 0;
  const auto quick = [&ran] { ++ran; };

  EXPECT_EQ(worker.run(quick, testing::scaled(5000ms)), WorkOutcome::done);
  EXPECT_EQ(worker.run(blocked, 50ms), WorkOutcome::abandoned);
  EXPECT_EQ(worker.run(quick, testing::scaled(5000ms)), WorkOutcome::done);
  EXPECT_EQ(worker.run(blocked, 50ms), WorkOutcome::abandoned);
  // Two threads wait in the kernel: nothing more is started until one comes back.
  EXPECT_EQ(worker.run(quick, testing::scaled(5000ms)), WorkOutcome::unavailable);
  EXPECT_EQ(ran, 2);

  gate->open(2);
  ASSERT_TRUE(testing::waitUntil([&] { return *returned == 2; }, testing::scaled(5000ms)));
  // A thread counts as back once its task's captures are gone.
  EXPECT_TRUE(testing::waitUntil(
      [&] { return worker.run(quick, testing::scaled(5000ms)) == WorkOutcome::done; },
      testing::scaled(5000ms)));
  EXPECT_EQ(ran, 3);
}

}  // namespace
}  // namespace proctor
