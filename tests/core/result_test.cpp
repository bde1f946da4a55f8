/*
 * Checks that a result holds either a value or an error text, with and without a value type.
 */
#include <gtest/gtest.h>

#include "core/result.h"

using namespace fl;

namespace {
Result<int> half(int v) {
  if (v % 2) return Err("odd: " + std::to_string(v));
  return v / 2;
}
Status check(bool good) {
  if (!good) return Err("");
  return Ok();
}
}  // namespace

TEST(Result, ValueOrError) {
  auto a = half(8);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 4);
  EXPECT_EQ(a.error(), "");
  auto b = half(3);
  EXPECT_FALSE(b);
  EXPECT_EQ(b.error(), "odd: 3");
  EXPECT_EQ(b.value_or(-1), -1);
}

TEST(Result, StatusAndEmptyErrorText) {
  EXPECT_TRUE(check(true));
  auto s = check(false);
  EXPECT_FALSE(s) << "an empty error text still fails";
  // A success reads as an empty error text, so a failure given none gets a default one.
  EXPECT_EQ(s.error(), "unknown error");
}
