// Turns against the fake agent speaking as the real programs were seen to:
// the claude adapter and agents on the reference SDK when a message follows
// a cancel at once, the adapter's quick unasked tool calls, cline 3's tool
// updates, model failures, login demands and models, and the state events
// a turn opens with.
#include <cstdlib>

#include "ai/blocks.h"
#include "fake_agent_fixture.h"

namespace fl::ai::acp::testing {
namespace {

using namespace std::chrono_literals;

bool isPermission(const StreamEvent& e) { return e.Type == ev::ToolUse && e.Tool && e.Tool->Name == "PermissionApproval"; }

std::vector<std::string> configSets(const std::vector<json>& msgs) {
  std::vector<std::string> out;
  for (auto& m : msgs)
    out.push_back(m["msg"]["params"]["configId"].get<std::string>() + "=" + m["msg"]["params"]["value"].get<std::string>());
  return out;
}

// What the chat stores of a turn: its events folded into answer blocks.
Blocks blocksOf(const std::vector<StreamEvent>& evs) {
  Blocks b;
  for (auto& e : evs) AccumulateBlock(b, e);
  return b;
}

class RealAgentTest : public FakeAgentTest {
 protected:
  model::Agent agentOfKind(const std::string& kind, const std::string& scenario) const {
    model::Agent a = agent(scenario);
    a.Backend = kind;
    return a;
  }
};

TEST_F(RealAgentTest, MessageRightAfterACancelKeepsItsOwnAnswerAndPermission) {
  // The claude adapter and a reference-SDK agent both answer a cancelled
  // prompt late; the next message goes out at once, as a user sends it.
  for (const std::string scenario : {"adapter", "no_resume"}) {
    SCOPED_TRACE(scenario);
    pool_->CloseConn("chat-1");
    std::filesystem::remove(log_);
    auto a = agent(scenario);
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(round);
      auto ctx = Context::WithCancel(Context::Background());
      auto first = start(a, request("slowbg 0.1"), ctx);
      std::vector<StreamEvent> seen;
      ASSERT_TRUE(popUntil(first, [](const StreamEvent& e) { return e.Content == "working"; }, &seen));
      // As the chat runtime cancels: the turn's context, then the agent.
      ctx->Cancel();
      pool_->CancelTurn("chat-1");
      auto second = start(a, request("permission"));
      std::vector<StreamEvent> seen2;
      ASSERT_TRUE(popUntil(second, isPermission, &seen2));
      // The user answers a moment later, when the agent has long answered
      // the cancelled prompt.
      std::this_thread::sleep_for(150ms);
      EXPECT_EQ(pool_->RespondPermission("chat-1", "perm_tc-9", "once", false), RespondResult::Answered);
      auto rest2 = drain(second);
      ASSERT_FALSE(rest2.empty());
      EXPECT_EQ(rest2.back().Type, ev::Done) << rest2.back().Error;
      EXPECT_EQ(contents(rest2), std::vector<std::string>{"PERM:selected:once"});
      auto rest1 = drain(first);
      ASSERT_FALSE(rest1.empty());
      EXPECT_EQ(rest1.back().Type, ev::Done);
      EXPECT_TRUE(contents(rest1).empty());
    }
    // The agent never had two prompts of the session at once: each new one
    // arrived after the cancelled one was answered, on the same process.
    bool cancelledOpen = false;
    for (auto& e : logEntries()) {
      if (e.value("event", "") == "cancel_answered") cancelledOpen = false;
      if (!e.contains("msg") || e["msg"].value("method", "") != "session/prompt") continue;
      std::string text = e["msg"]["params"]["prompt"][0]["text"];
      EXPECT_FALSE(cancelledOpen) << "prompt sent before the cancelled one was answered: " << text;
      cancelledOpen = text.rfind("slowbg", 0) == 0;
    }
    EXPECT_EQ(startedPids().size(), 1u);
  }
}

TEST_F(RealAgentTest, UnaskedQuickToolCallKeepsItsInputNameAndResult) {
  auto evs = runTurn(agent("adapter"), request("quickread /tmp/notes.txt"));
  ASSERT_EQ(evs.back().Type, ev::Done) << evs.back().Error;
  for (auto& e : evs)
    if (e.Type == ev::ToolUse) EXPECT_EQ(e.Tool->Name, "Read");
  Blocks b = blocksOf(evs);
  const model::ContentBlock* tool = nullptr;
  for (auto& x : b)
    if (x.Type == "tool_use") tool = &x;
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->Name, "Read");
  ASSERT_TRUE(tool->Input);
  EXPECT_EQ(tool->Input->value("file_path", ""), "/tmp/notes.txt") << tool->Input->dump();
  EXPECT_EQ(tool->Status, "success");
  EXPECT_EQ(tool->Output, "notes");
}

TEST_F(RealAgentTest, ClineFailedToolCallKeepsNameStatusAndRawOutput) {
  auto evs = runTurn(agentOfKind("cline", "cline"), request("badtool"));
  ASSERT_EQ(evs.back().Type, ev::Done) << evs.back().Error;
  int uses = 0;
  for (auto& e : evs)
    if (e.Type == ev::ToolUse && e.Tool->ID == "cline-t1") {
      ++uses;
      EXPECT_EQ(e.Tool->Name, "read_files");
    }
  EXPECT_GE(uses, 1);
  const StreamEvent* result = find(evs, ev::ToolResult);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->Tool->Status, "error");
  EXPECT_EQ(result->Tool->Output, "{\"error\":\"\u2716 Invalid input\"}");
  Blocks b = blocksOf(evs);
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b[0].Type, "tool_use");
  EXPECT_EQ(b[0].Name, "read_files");
  EXPECT_EQ(b[0].Status, "error");
  EXPECT_TRUE(b[0].Done);
  EXPECT_EQ(b[0].Output, "{\"error\":\"\u2716 Invalid input\"}");
}

TEST_F(RealAgentTest, ThinkingDoneOnlyAfterThinking) {
  struct Row {
    std::string name, kind, scenario;
    size_t wantThinkingDone;
  };
  const std::vector<Row> rows = {
      {"cline sends text only", "cline", "cline", 0},
      {"a thought, then text", "claude", "", 1},
      {"tool call without thinking", "cline", "cline", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    pool_->CloseConn("chat-1");
    auto evs = runTurn(agentOfKind(row.kind, row.scenario), request(row.name == "tool call without thinking" ? "badtool" : "hello"));
    ASSERT_EQ(evs.back().Type, ev::Done) << evs.back().Error;
    size_t n = 0;
    for (auto& e : evs) n += e.Type == ev::ThinkingDone;
    EXPECT_EQ(n, row.wantThinkingDone);
    if (row.wantThinkingDone) {
      // It closes the thinking before the answer's text.
      auto t = types(evs);
      auto done = std::find(t.begin(), t.end(), ev::ThinkingDone);
      EXPECT_LT(done - t.begin(), std::find(t.begin(), t.end(), ev::Content) - t.begin());
    }
  }
}

TEST_F(RealAgentTest, ModelFailureEndsTheTurnWithTheAgentsMessageOnce) {
  struct Row {
    std::string scenario, prompt, want;
  };
  const std::vector<Row> rows = {
      {"cline", "apifail", "acp: prompt: Cannot connect to API"},
      {"opencode", "apifail", "acp: prompt: Internal error: fake upstream failure 500"},
      {"", "fail", "acp: prompt: prompt refused"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.scenario);
    pool_->CloseConn("chat-1");
    auto evs = runTurn(agent(row.scenario), request(row.prompt));
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back().Type, ev::Error);
    EXPECT_EQ(evs.back().Error, row.want);
    EXPECT_EQ(evs.back().Reason, reason::RequestFailed);
    EXPECT_EQ(find(evs, ev::Done), nullptr);
    EXPECT_EQ(find(evs, ev::Warning), nullptr);
    // The agent is fine: the next turn runs on it.
    EXPECT_TRUE(pool_->GetConn("chat-1")->IsAlive());
  }
}

TEST_F(RealAgentTest, StateEventsOpenATurnOnlyWhenChanged) {
  static const std::vector<std::string_view> kState = {ev::ModeUpdate,   ev::ThinkingEffortUpdate, ev::ModelListUpdate,
                                                       ev::ConfigUpdate, ev::CommandsUpdate,       ev::PlanUpdate};
  auto stateBeforeText = [](const std::vector<StreamEvent>& evs) {
    std::vector<std::string> out;
    for (auto& e : evs) {
      if (e.Type == ev::Content || e.Type == ev::Thinking) break;
      if (std::find(kState.begin(), kState.end(), e.Type) != kState.end()) out.push_back(e.Type);
    }
    return out;
  };
  auto a = agent();
  auto first = stateBeforeText(runTurn(a, request("hello")));
  EXPECT_EQ(first, (std::vector<std::string>{std::string(ev::ModeUpdate), std::string(ev::ThinkingEffortUpdate),
                                             std::string(ev::ModelListUpdate)}));
  // Turn one changed the mode and announced commands and a plan: sent once.
  auto second = stateBeforeText(runTurn(a, request("hello")));
  for (std::string_view t : {ev::ModeUpdate, ev::CommandsUpdate, ev::PlanUpdate})
    EXPECT_EQ(std::count(second.begin(), second.end(), std::string(t)), 1) << t;
  EXPECT_EQ(std::count(second.begin(), second.end(), std::string(ev::ModelListUpdate)), 0);
  // Nothing changed since: the chat stream's replay on connect shows it.
  EXPECT_TRUE(stateBeforeText(runTurn(a, request("hello"))).empty());
}

TEST_F(RealAgentTest, OnlyAModelTheAgentOfferedIsSentAndTheSessionKeepsIt) {
  auto a = agent();
  ChatRequest req = request("hello");
  req.Model = "anthropic/claude-sonnet-4-20250514";  // not among the agent's m1, m2
  ASSERT_EQ(runTurn(a, req).back().Type, ev::Done);
  EXPECT_TRUE(received("session/set_config_option").empty());
  req.Model = "m2";
  ASSERT_EQ(runTurn(a, req).back().Type, ev::Done);
  req.Model.clear();
  ASSERT_EQ(runTurn(a, req).back().Type, ev::Done);
  EXPECT_EQ(configSets(received("session/set_config_option")), std::vector<std::string>{"model=m2"});
  EXPECT_EQ(pool_->GetConn("chat-1")->GetCurrentModelID(), "m2");
}

TEST_F(RealAgentTest, LoginRequiredAgentGivesAClearErrorWithoutRestarts) {
  ::unsetenv("CLINE_API_KEY");
  auto a = agentOfKind("cline", "needs_auth");
  for (int turn = 0; turn < 2; ++turn) {
    auto evs = runTurn(a, request("hello"));
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].Type, ev::Error);
    EXPECT_EQ(evs[0].Error, "cline: authentication required — run `cline auth` or set CLINE_API_KEY");
  }
  EXPECT_EQ(startedPids().size(), 1u);
  EXPECT_EQ(received("session/new").size(), 2u);
  EXPECT_TRUE(received("authenticate").empty());

  // With what a method needs in the environment, the server logs the agent in.
  pool_->CloseConn("chat-1");
  ::setenv("FL_TEST_ACP_KEY", "k-1", 1);
  a.AcpCommand.replace(0, 4, "env FAKE_ACP_AUTH_VAR=FL_TEST_ACP_KEY ");
  auto evs = runTurn(a, request("hello"));
  ::unsetenv("FL_TEST_ACP_KEY");
  ASSERT_EQ(evs.back().Type, ev::Done) << evs.back().Error;
  auto auth = received("authenticate");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0]["msg"]["params"]["methodId"], "api-key");
}

}  // namespace
}  // namespace fl::ai::acp::testing
