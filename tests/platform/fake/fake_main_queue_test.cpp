/*
 * Pins down a main queue that stands still until the test drives it. Posted tasks wait for
 * runPending, and timers fire only while advance moves the virtual clock, so the tests need no
 * real waiting.
 */
#include "platform/fake/fake_main_queue.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace proctor {
namespace {

using namespace std::chrono_literals;

TEST(FakeMainQueueTest, RunsPostedTasksInOrderIncludingTasksTheyPost) {
  FakeMainQueue queue;
  std::vector<int> order;
  queue.post([&] {
    order.push_back(1);
    queue.post([&] { order.push_back(3); });
  });
  queue.post([&] { order.push_back(2); });
  EXPECT_TRUE(order.empty());
  // The count is 3, not 2: the task posted while the first one runs joins the back of the queue
  // and is run by the same call.
  EXPECT_EQ(queue.runPending(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(FakeMainQueueTest, ItsMainThreadIsTheThreadThatCreatedIt) {
  FakeMainQueue queue;
  EXPECT_TRUE(queue.runsTasksOnCurrentThread());
  bool elsewhere = true;
  std::thread([&] { elsewhere = queue.runsTasksOnCurrentThread(); }).join();
  EXPECT_FALSE(elsewhere);
}

TEST(FakeMainQueueTest, TimersFireInVirtualTimeInOrderUntilDestroyed) {
  FakeMainQueue queue;
  std::vector<std::string> fired;
  auto fast = queue.startRepeatingTimer(
      10s, [&] { fired.push_back("10s@" + std::to_string(queue.now().count())); });
  auto slow = queue.startRepeatingTimer(
      25s, [&] { fired.push_back("25s@" + std::to_string(queue.now().count())); });

  queue.advance(9s);
  EXPECT_TRUE(fired.empty());
  queue.advance(21s);
  EXPECT_EQ(fired, (std::vector<std::string>{"10s@10000", "10s@20000", "25s@25000", "10s@30000"}));

  fast.reset();
  fired.clear();
  // The clock goes from 30 s to 60 s. The slow timer, last fired at 25 s, is due at 50 s and then
  // at 75 s, so it fires once.
  queue.advance(30s);
  EXPECT_EQ(fired, (std::vector<std::string>{"25s@50000"}));
}

}  // namespace
}  // namespace proctor
