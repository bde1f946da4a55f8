/*
 * Pins the parts of the chat contract that need no running agent: when a request carries its
 * system prompt again, how long tool output is cut, and which fields the JSON form leaves out. The
 * tests build plain values, call one function and compare the result, so they share no state and
 * may run in any order. Most JSON checks compare the whole dumped text, which fixes key names and
 * omission rules at once. nlohmann sorts object keys by default, so the expected text is
 * alphabetical whatever the field order.
 */
#include "ai/contract.h"

#include <gtest/gtest.h>

namespace fl::ai {
namespace {

TEST(ShouldInjectSystemPrompt, Table) {
  struct Case {
    const char* name;
    std::string system;
    bool resume;
    int64_t count;
    int interval;
    bool want;
  };
  // On a resumed conversation the count must be a positive multiple of the interval: with 10,
  // counts 10 and 20 inject, 0 and 15 do not. A new conversation injects whatever the interval,
  // unless the prompt is empty.
  const Case cases[] = {
      {"empty prompt new", "", false, 0, 10, false},
      {"empty prompt resumed", "", true, 10, 10, false},
      {"new conversation", "sys", false, 0, 10, true},
      {"resumed 0", "sys", true, 0, 10, false},
      {"resumed 10", "sys", true, 10, 10, true},
      {"resumed 15", "sys", true, 15, 10, false},
      {"resumed 20", "sys", true, 20, 10, true},
      {"interval 0 resumed", "sys", true, 10, 0, false},
      {"interval 0 new", "sys", false, 10, 0, true},
      {"interval negative", "sys", true, 10, -3, false},
  };
  for (const auto& c : cases) {
    ChatRequest r;
    r.SystemPrompt = c.system;
    r.Resume = c.resume;
    r.AssistantMessageCount = c.count;
    EXPECT_EQ(r.ShouldInjectSystemPrompt(c.interval), c.want) << c.name;
  }
}

TEST(ShouldInjectSystemPrompt, UsesTheRequestsInterval) {
  ChatRequest r;
  r.SystemPrompt = "sys";
  r.Resume = true;
  r.AssistantMessageCount = 3;
  EXPECT_FALSE(r.ShouldInjectSystemPrompt()) << "default 10";
  r.SystemPromptInterval = 3;
  EXPECT_TRUE(r.ShouldInjectSystemPrompt());
  r.SystemPromptInterval = 0;
  EXPECT_FALSE(r.ShouldInjectSystemPrompt()) << "0 never repeats it on a resumed conversation";
}

TEST(TruncateToolOutput, Lengths) {
  std::string exact(kMaxToolOutputBytes, 'a');
  EXPECT_EQ(truncateToolOutput(exact), exact);

  // One byte over is enough to cut. The suffix comes on top of the limit and names the input's
  // size, so 51201 also pins the limit at 51200.
  std::string over(kMaxToolOutputBytes + 1, 'b');
  EXPECT_EQ(truncateToolOutput(over),
            std::string(kMaxToolOutputBytes, 'b') + "\n[truncated: original 51201 bytes]");
}

TEST(TruncateToolOutput, NeverSplitsACharacter) {
  // A three-byte character straddling the limit is dropped whole.
  for (size_t pad : {0, 1, 2}) {
    // pad slides the character over the limit: with 0 two of its bytes would fit, with 1 one byte,
    // with 2 none.
    std::string s(kMaxToolOutputBytes - 2 + pad, 'x');
    s += "\xE4\xB8\xAD";  // U+4E2D
    s += std::string(100, 'y');
    std::string got = truncateToolOutput(s);
    std::string body = got.substr(0, got.find("\n[truncated"));
    ASSERT_LE(body.size(), kMaxToolOutputBytes) << pad;
    // the body ends on a whole character: either before it or after it
    bool endsBefore = body.size() == kMaxToolOutputBytes - 2 + pad;
    bool endsAfter = body.size() >= 3 && body.substr(body.size() - 3) == "\xE4\xB8\xAD";
    EXPECT_TRUE(endsBefore || endsAfter) << pad << " size " << body.size();
    EXPECT_NE(got.find("original " + std::to_string(s.size()) + " bytes]"), std::string::npos);
  }
}

TEST(ContractJson, OmissionRules) {
  EXPECT_EQ(nlohmann::json(Metadata{}).dump(), "{}");
  Metadata m;
  m.Model = "m1";
  m.InputTokens = 5;
  m.CostUSD = 0.5;
  m.IsError = true;
  EXPECT_EQ(nlohmann::json(m).dump(), R"({"costUsd":0.5,"inputTokens":5,"isError":true,"model":"m1"})");
  Metadata back = nlohmann::json(m).get<Metadata>();
  EXPECT_EQ(back, m);

  // Unlike Metadata, an empty ToolCallMeta keeps its keys, with empty strings as values.
  EXPECT_EQ(nlohmann::json(ToolCallMeta{}).dump(), R"({"display_name":"","file_path":"","summary":"","tool_id":""})");
  EXPECT_EQ(nlohmann::json(ModeState{"plan", {{"plan", ""}, {"code", "Code"}}}).dump(),
            R"({"availableModes":[{"id":"plan"},{"id":"code","name":"Code"}],"currentModeId":"plan"})");
  EXPECT_EQ(nlohmann::json(UsageState{10, 100, 0, ""}).dump(), R"({"size":100,"used":10})");
  EXPECT_EQ(nlohmann::json(ConfigOptionState{"mode", "plan", {}}).dump(), R"({"configId":"mode","currentValueId":"plan"})");
  EXPECT_EQ(nlohmann::json(AvailableCommandInfo{"init", "d", ""}).dump(), R"({"description":"d","name":"init"})");
  EXPECT_EQ(nlohmann::json(QueueEventData{}).dump(), "{}");
  ModelListState ml{"a", {{"a", "A", true}}};
  EXPECT_EQ(nlohmann::json(ml).get<ModelListState>(), ml);
}

}  // namespace
}  // namespace fl::ai
