#include "base/result.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/resource.h>

#include "base/lifetime_guard.h"

namespace proctor {
namespace {

Result<std::unique_ptr<int>> parsed(bool succeed) {
  if (!succeed) {
    return Failure{FailureKind::decode, "not a number"};
  }
  return std::make_unique<int>(4);
}

TEST(ResultTest, HoldsAValueOrAFailureWithKindAndText) {
  auto good = parsed(true);
  ASSERT_TRUE(good.ok());
  std::unique_ptr<int> taken = std::move(good).value();
  EXPECT_EQ(*taken, 4);

  const auto bad = parsed(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.failure(), (Failure{FailureKind::decode, "not a number"}));

  const Result<void> done;
  EXPECT_TRUE(done.ok());
  const Result<void> refused = Failure{FailureKind::status, "status 500"};
  EXPECT_EQ(refused.failure().kind, FailureKind::status);
}

TEST(ResultTest, AStringValueIsNotMistakenForAFailure) {
  const Result<std::string> text = std::string("Failure");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "Failure");
  EXPECT_EQ(text->size(), 7u);
}

#if defined(PROCTOR_CHECKED_RESULTS)
// The failure of the one case that nobody looks at stops the process and names its line.
TEST(ResultDeathTest, AFailureNobodyLookedAtStopsTheProcessNamingWhereItWasMade) {
  const auto ignore = [](const Result<void>& /*result*/) {};
  // A completion that gets a failure and drops it.
  EXPECT_DEATH(ignore(Failure{FailureKind::gone, "x"}),
               "never looked at; it was made at .*result_test.cpp:[0-9]+ in TestBody");
  EXPECT_DEATH({ [[maybe_unused]] const auto unread = parsed(false); },
               "never looked at; it was made at .*result_test.cpp:[0-9]+ in parsed");
  const auto overwriteUnread = [] {
    Result<int> overwritten = Failure{FailureKind::gone, "x"};
    overwritten = 3;
  };
  EXPECT_DEATH(overwriteUnread(), "never looked at");
}

// A process out of descriptors (the failure a listing of /proc reports) still counts its
// failures right: the check must need no descriptor, not even in the sanitizers' runtime.
TEST(ResultDeathTest, AFailureIsCheckedWithNoDescriptorLeft) {
  const auto withNoDescriptorLeft = [](bool look) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 0;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    {
      Result<void> failed = Failure{FailureKind::refused, "Too many open files"};
      const Result<void> copy = failed;
      const Result<void> moved = std::move(failed);
      if (look && copy.ok()) {
        std::_Exit(1);
      }
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(withNoDescriptorLeft(true), testing::ExitedWithCode(0), "");
  EXPECT_DEATH(withNoDescriptorLeft(false), "never looked at; it was made at .*result_test.cpp");
}

TEST(ResultTest, LookingAtAnyCopyOrTheMovedResultIsEnough) {
  const std::function<void(Result<void>)> completion = [](const Result<void>& result) {
    EXPECT_FALSE(result);
  };
  Result<void> failed = Failure{FailureKind::status, "status 500"};
  const Result<void> kept = failed;
  completion(failed);
  Result<int> moved = Failure{FailureKind::decode, ""};
  const Result<int> target = std::move(moved);
  EXPECT_EQ(target.failure().kind, FailureKind::decode);
  // A success needs no look at all; a failure dropped on purpose says so.
  [[maybe_unused]] const Result<int> unused = 4;
  const Result<int> cancelled = Failure{FailureKind::transport, "the request was cancelled"};
  cancelled.ignoreFailure();
}

TEST(ResultTest, ACallbackWhoseOwnerIsGoneDropsItsFailureQuietly) {
  auto guard = std::make_unique<LifetimeGuard>();
  int calls = 0;
  auto callback = guard->wrap([&calls](const Result<void>& result) {
    EXPECT_FALSE(result);
    ++calls;
  });
  callback(Result<void>(Failure{FailureKind::gone, ""}));
  guard.reset();
  callback(Result<void>(Failure{FailureKind::gone, ""}));
  EXPECT_EQ(calls, 1);
}
#endif

}  // namespace
}  // namespace proctor
