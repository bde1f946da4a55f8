// What the dialect parsers share (ai/dialect_util.h). Each kind's parser has
// its table tests beside its folder, in tests/ai/backends/.
#include <gtest/gtest.h>

#include "ai/dialect_util.h"

namespace fl::ai {
namespace {

TEST(DialectShared, SafeSessionIDs) {
  for (std::string ok : {"a", "thr-123", "vecli-0b7e", "A_b-9", "019a2b3c-4d5e"}) EXPECT_TRUE(dialect::IsSafeSessionID(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"", "-rf", "--help", "a b", "../x", "a/b", "a.json", "x;y", "é", std::string("a\0b", 3)})
    EXPECT_FALSE(dialect::IsSafeSessionID(bad)) << bad;
}

}  // namespace
}  // namespace fl::ai
