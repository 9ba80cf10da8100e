#include "base/lifetime_guard.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace proctor {
namespace {

TEST(LifetimeGuardTest, WrappedCallbacksRunOnlyWhileTheGuardLives) {
  int calls = 0;
  std::function<void(int)> callback;
  LivenessToken token;
  {
    LifetimeGuard guard;
    token = guard.token();
    callback = guard.wrap([&calls](int add) { calls += add; });
    callback(2);
    EXPECT_TRUE(token.alive());
  }
  callback(5);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(token.alive());
  EXPECT_FALSE(LivenessToken().alive());
}

TEST(LifetimeGuardTest, InvalidateStopsCallbacksBeforeTheOwnerIsDestroyed) {
  LifetimeGuard guard;
  bool ran = false;
  auto callback = guard.wrap([&ran] { ran = true; });
  guard.invalidate();
  callback();
  EXPECT_FALSE(ran);
}

TEST(LifetimeGuardTest, TheWrapperOwnsMoveOnlyCaptures) {
  LifetimeGuard guard;
  std::optional<int> seen;
  auto callback = guard.wrap([value = std::make_unique<int>(7), &seen] { seen = *value; });
  callback();
  EXPECT_EQ(seen, 7);
}

}  // namespace
}  // namespace proctor
