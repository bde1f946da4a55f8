// End-to-end runs of the claude kind as registered for real use: its
// arguments, its stdin prompt, the Claude-style stream-JSON parser and the
// auto-resume wrapper, with the fake agent as the program.
#if __has_include("ai/parser_streamjson.h")

#include <gtest/gtest.h>

#include "ai/autoresume.h"
#include "ai/backends/claude/claude.h"
#include "ai/backends/kinds.h"
#include "ai/factory.h"
#include "ai/parser_streamjson.h"
#include "ai_test_util.h"

namespace fl::ai {
namespace {

using testutil::Count;
using testutil::Drain;
using testutil::FakeAgent;
using testutil::Types;

class ClaudeEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    RegisterBackend("e2e-claude", [] {
      auto b = NewKindCLIBackend(ClaudeKind(), [] { return std::make_unique<StreamParser>(); });
      b->Cmd = FakeAgent();
      return b;
    }, true);
  }

  std::vector<StreamEvent> Run(const std::string& scenario, const ChatRequest& req) {
    auto r = NewBackend("e2e-claude");
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok()) return {};
    setenv("FAKE_AGENT_SCENARIO", scenario.c_str(), 1);
    setenv("FAKE_AGENT_RECORD", record().c_str(), 1);
    auto s = (*r)->ExecuteStream(Context::Background(), req);
    EXPECT_TRUE(s.ok()) << s.Error;
    // The auto-resume wrapper starts its second run while the events are
    // drained, so the scenario must stay set until then.
    auto evs = s.ok() ? Drain(s.Events) : std::vector<StreamEvent>{};
    unsetenv("FAKE_AGENT_SCENARIO");
    unsetenv("FAKE_AGENT_RECORD");
    return evs;
  }
  std::string record() const { return (tmp.path() / "record.json").string(); }
  nlohmann::json Record() const { return nlohmann::json::parse(fl::test::ReadFile(record())); }
  ChatRequest Req() const {
    ChatRequest r;
    r.Prompt = "build the thing";
    r.WorkDir = tmp.str();
    r.SessionID = "11111111-2222-3333-4444-555555555555";
    return r;
  }

  fl::test::TempDir tmp;
};

TEST_F(ClaudeEndToEnd, StreamedAnswer) {
  auto evs = Run("stream", Req());
  EXPECT_EQ(Types(evs), (std::vector<std::string>{"content", "content", "thinking", "tool_use", "tool_result",
                                                  "content", "raw_output", "metadata", "done"}));
  if (evs.size() != 9) return;
  EXPECT_EQ(evs[0].Content, "Hello ");
  EXPECT_EQ(evs[1].Content, "world");
  EXPECT_EQ(evs[2].Content, "let me look");
  ASSERT_TRUE(evs[3].Tool);
  EXPECT_EQ(evs[3].Tool->Name, "Read");
  EXPECT_EQ(evs[3].Tool->ID, "tool-1");
  EXPECT_TRUE(evs[3].Tool->Done);
  EXPECT_EQ(nlohmann::json::parse(evs[3].Tool->Input), nlohmann::json({{"file_path", "/tmp/x"}}));
  ASSERT_TRUE(evs[4].Tool);
  EXPECT_EQ(evs[4].Tool->ID, "tool-1");
  EXPECT_EQ(evs[4].Tool->Output, "file body");
  EXPECT_EQ(evs[4].Tool->Status, "success");
  EXPECT_EQ(evs[5].Content, "All good");
  // The raw output holds every line up to and including the result line.
  EXPECT_EQ(evs[6].RawOutput.substr(evs[6].RawOutput.rfind('\n') + 1, 16), R"({"type":"result")");
  ASSERT_TRUE(evs[7].Meta);
  EXPECT_EQ(evs[7].Meta->SessionID, "sess-fake-1");
  EXPECT_EQ(evs[7].Meta->Model, "fake-model");
  EXPECT_EQ(evs[7].Meta->InputTokens, 11);
  EXPECT_EQ(evs[7].Meta->OutputTokens, 22);
  EXPECT_EQ(evs[7].Meta->DurationMs, 1234);
}

TEST_F(ClaudeEndToEnd, ResultLineWithTimingFieldsFirstStillCarriesTheRawOutput) {
  // The result line as claude 2.1.349 writes it ({"duration_api_ms":...,
  // "type":"result",...}): the raw output must precede `done`, since the
  // auto-resume wrapper (and any consumer) stops reading there.
  auto evs = Run("timing_first", Req());
  EXPECT_EQ(Types(evs), (std::vector<std::string>{"content", "raw_output", "metadata", "done"}));
  if (evs.size() != 4) return;
  const std::string& raw = evs[1].RawOutput;
  EXPECT_EQ(raw.substr(raw.rfind('\n') + 1, 20), R"({"duration_api_ms":1)");
  EXPECT_NE(raw.find(R"("type":"result")"), std::string::npos);
  EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 2);
}

TEST_F(ClaudeEndToEnd, ErrorResult) {
  // A failed run ends as an error (never an answer), its raw output ahead
  // of it; the consumer stops there (the wrapper's closing done is never
  // read).
  auto evs = Run("error_result", Req());
  EXPECT_EQ(Types(evs), (std::vector<std::string>{"raw_output", "metadata", "error", "done"}));
  if (evs.size() != 4) return;
  EXPECT_EQ(evs[2].Error, "rate limited; try later");
  ASSERT_TRUE(evs[1].Meta);
  EXPECT_TRUE(evs[1].Meta->IsError);
  EXPECT_EQ(evs[1].Meta->ErrorMessage, "rate limited; try later");
}

TEST_F(ClaudeEndToEnd, PlanHandOverContinuesTheSameSession) {
  ChatRequest req = Req();
  req.ForkContext = "EARLIER TRANSCRIPT\n";
  req.Mode = "plan";
  req.HasAttachments = true;
  auto evs = Run("plan", req);
  EXPECT_EQ(Types(evs), (std::vector<std::string>{"content", "tool_use", "resume_split", "raw_output", "content",
                                                  "metadata", "done"}));
  if (evs.size() != 7) return;
  EXPECT_EQ(evs[0].Content, "Here is the plan");
  EXPECT_EQ(evs[1].Tool->Name, "ExitPlanMode");
  EXPECT_TRUE(evs[1].Tool->Done);
  EXPECT_NE(evs[3].RawOutput.find("ExitPlanMode"), std::string::npos);  // the first run's output
  EXPECT_EQ(evs[4].Content, "Implementing plan");

  // The record now holds the second run: "continue" alone on stdin (no fork
  // transcript again), resuming the same session.
  auto rec = Record();
  EXPECT_EQ(rec["stdin"], "continue");
  auto argv = rec["argv"].get<std::vector<std::string>>();
  auto it = std::find(argv.begin(), argv.end(), "--resume");
  ASSERT_NE(it, argv.end());
  ASSERT_NE(it + 1, argv.end());
  EXPECT_EQ(*(it + 1), req.SessionID);
}

TEST_F(ClaudeEndToEnd, PlanHandOverWithoutAnySessionIdEndsTheTurn) {
  // A new conversation whose first run reported no session id cannot be
  // continued: the turn ends after the plan instead of resuming with an
  // empty id.
  ChatRequest req = Req();
  req.SessionID.clear();
  auto evs = Run("plan", req);
  EXPECT_EQ(Types(evs), (std::vector<std::string>{"content", "tool_use", "resume_split", "raw_output", "done"}));
  auto argv = Record()["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--resume"), argv.end());
  EXPECT_EQ(Record()["stdin"], "build the thing");
}

}  // namespace
}  // namespace fl::ai

#endif
