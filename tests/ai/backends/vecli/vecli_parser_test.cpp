// Table tests of the vecli kind's parser and session summary: each row feeds
// the lines the program printed and compares the events sent, one canonical
// line per event.
#include <gtest/gtest.h>

#include "ai/backends/vecli/vecli_runner.h"
#include "ai/dialect_test_util.h"

namespace fl::ai {
namespace {

using dialect_test::Canon;
using dialect_test::Feed;

TEST(DialectVeCLI, EveryLineIsText) {
  VeCLIStreamParser p;
  EXPECT_EQ(Canon(Feed(p, {"First.", "  indented {json}"})),
            (std::vector<std::string>{R"(content "First.\n")", R"(content "  indented {json}\n")"}));
  EXPECT_EQ(p.GetCapturedSessionID(), "");
}

TEST(DialectVeCLI, SummaryToMetadata) {
  struct Row {
    std::string name, file, model, want;
  };
  std::vector<Row> rows = {
      {"request's model among two",
       R"({"sessionMetrics":{"models":{"a":{"api":{"totalLatencyMs":1},"tokens":{"prompt":2,"candidates":3}},"b":{"api":{"totalRequests":4,"totalLatencyMs":10},"tokens":{"prompt":20,"candidates":30,"thoughts":1}}},"tools":{"totalCalls":2},"files":{"totalLinesAdded":1}}})",
       "b", R"({"durationMs":10,"inputTokens":20,"model":"b","outputTokens":30,"stopReason":"stop"})"},
      {"request's model not listed: the first by name",
       R"({"sessionMetrics":{"models":{"z":{"tokens":{"prompt":9}},"a":{"tokens":{"prompt":1}}}}})", "m",
       R"({"inputTokens":1,"model":"a","stopReason":"stop"})"},
      {"no models", R"({"sessionMetrics":{"models":{}}})", "m", R"({"model":"m","stopReason":"stop"})"},
      {"no models, no request model", R"({})", "", R"({"stopReason":"stop"})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string err;
    auto s = parseVeCLISessionSummary(r.file, &err);
    ASSERT_TRUE(s) << err;
    EXPECT_EQ(nlohmann::json(s->extractMetadata(r.model)).dump(), r.want);
  }
  for (std::string bad : {"", "[]", R"({"sessionMetrics":{"models":{"a":{"tokens":{"prompt":"x"}}}}})"}) {
    std::string err;
    EXPECT_FALSE(parseVeCLISessionSummary(bad, &err)) << bad;
    EXPECT_EQ(err.rfind("vecli: failed to parse session-summary: ", 0), 0u) << err;
  }
}

}  // namespace
}  // namespace fl::ai
