// The driver reads each kind's tool-call dialect and tables from the plugin
// registry, which the server fills at start-up; the tests of this program
// fill it the same way before any test runs.
#include <gtest/gtest.h>

#include "ai/backends/kinds.h"

namespace {

class BuiltinKindsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { fl::ai::RegisterBuiltinKinds(); }
};

[[maybe_unused]] ::testing::Environment* const kEnv =
    ::testing::AddGlobalTestEnvironment(new BuiltinKindsEnvironment);

}  // namespace
