#include "base/observable.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace proctor {
namespace {

TEST(PublishedTest, SubscriberGetsCurrentValueAtOnceThenEveryAssignmentBeforeItIsStored) {
  Published<int> property(1);
  std::vector<std::pair<int, int>> seen;  // (delivered value, stored value at delivery)
  auto subscription =
      property.subscribe([&](const int& value) { seen.emplace_back(value, property.get()); });

  property.set(2);
  property.set(2);

  const std::vector<std::pair<int, int>> expected{{1, 1}, {2, 1}, {2, 2}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(property.get(), 2);
}

TEST(PublishedTest, DeliveryStopsWhenTheHandleIsCancelledOrDestroyed) {
  Published<std::string> property("a");
  int cancelledCalls = 0;
  int destroyedCalls = 0;
  auto cancelled = property.subscribe([&](const std::string&) { ++cancelledCalls; });
  {
    auto destroyed = property.subscribe([&](const std::string&) { ++destroyedCalls; });
  }
  cancelled.cancel();
  property.set("b");

  EXPECT_EQ(cancelledCalls, 1);
  EXPECT_EQ(destroyedCalls, 1);
}

TEST(PublishedTest, OwnerAnnouncesBeforeSubscribersHearOfTheChange) {
  ObjectWillChange willChange;
  Published<int> property(0, &willChange);
  std::vector<std::string> events;
  auto announcement = willChange.subscribe([&] { events.push_back("will change"); });
  auto subscription = property.subscribe(
      [&](const int& value) { events.push_back("value " + std::to_string(value)); });

  property.set(5);

  EXPECT_EQ(events, (std::vector<std::string>{"value 0", "will change", "value 5"}));
}

TEST(PublishedTest, SubscriberMayCancelItselfDuringDelivery) {
  Published<int> property(0);
  int calls = 0;
  Cancellable subscription;
  subscription = property.subscribe([&](const int& value) {
    ++calls;
    if (value == 1) {
      subscription.cancel();
    }
  });
  property.set(1);
  property.set(2);
  EXPECT_EQ(calls, 2);
}

TEST(AtomicPublishedTest, ReadsFromAnotherThreadWhileTheOwnerWrites) {
  AtomicPublished<bool> flag(false);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      (void)flag.get();
    }
  });
  for (int i = 0; i < 10000; ++i) {
    flag.set(i % 2 == 0);
  }
  done = true;
  reader.join();
  EXPECT_FALSE(flag.get());
}

TEST(PassthroughSubjectTest, DeliversOnlyToSubscribersPresentWhenSent) {
  PassthroughSubject<int> subject;
  subject.send(1);
  std::vector<int> seen;
  auto subscription = subject.subscribe([&](const int& value) { seen.push_back(value); });
  subject.send(2);
  subject.send(3);
  EXPECT_EQ(seen, (std::vector<int>{2, 3}));
}

}  // namespace
}  // namespace proctor
