#include "base/result.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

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

}  // namespace
}  // namespace proctor
