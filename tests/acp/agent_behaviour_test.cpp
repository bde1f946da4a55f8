// Turns against the fake agent behaving as real agents do: agents built on
// the reference SDK (no session/resume), the claude adapter's settings and
// notices, cancels, permission order and answers, malformed answers, and an
// agent that stops reading its input.
#include <unistd.h>

#include "ai/ai_test_util.h"
#include "fake_agent_fixture.h"

namespace fl::ai::acp::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> methodsIn(const std::vector<json>& log) {
  std::vector<std::string> out;
  for (auto& e : log)
    if (e.contains("msg") && e["msg"].contains("method")) out.push_back(e["msg"]["method"].get<std::string>());
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Each row runs a turn, kills the agent's process and runs the same turn again. The request log
// then shows which method the second process was given.
TEST_F(FakeAgentTest, LostSessionIsTakenUpTheWayTheAgentAnnounced) {
  struct Row {
    std::string name;
    std::string scenario;
    std::string wantMethod;  // how the second process takes the session up
    bool wantNewSession;
  };
  const std::vector<Row> rows = {
      {"resume advertised", "", "session/resume", false},
      {"reference SDK agent without resume: load", "no_resume", "session/load", false},
      {"neither resume nor load: a new session", "no_resume,no_load", "session/new", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows share the log and the chat id. Without a fresh log and a closed connection, the count
    // of two started processes would include the previous row's.
    std::filesystem::remove(log_);
    pool_->CloseConn("chat-1");
    auto a = agent(row.scenario);
    ChatRequest req = request("hello");
    // A mode other than none gives the second process a setting to receive, which the modeAgain
    // check below relies on.
    req.Mode = "plan";
    auto first = runTurn(a, req);
    ASSERT_EQ(first.back().Type, ev::Done) << first.back().Error;
    std::string sid = find(first, ev::SessionCapture)->Content;

    auto conn = pool_->GetConn("chat-1");
    ASSERT_TRUE(conn->KillProcessForTest().ok());
    // The second turn must meet a connection already known to be dead; otherwise it could race
    // with the kill.
    waitDead(conn);

    auto second = runTurn(a, req);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.back().Type, ev::Done) << second.back().Error;
    EXPECT_EQ(find(second, ev::Error), nullptr);
    // The replay of a loaded session is never shown again.
    EXPECT_EQ(contents(second), std::vector<std::string>{"Hello"});
    // The log holds both processes' messages, so the checks below pick out the second one by its
    // pid.
    auto pids = startedPids();
    ASSERT_EQ(pids.size(), 2u);
    std::vector<std::string> secondMethods;
    for (auto& e : logEntries())
      if (e["pid"] == pids[1] && e.contains("msg") && e["msg"].contains("method"))
        secondMethods.push_back(e["msg"]["method"]);
    EXPECT_TRUE(contains(secondMethods, row.wantMethod));
    if (row.wantMethod != "session/resume") EXPECT_FALSE(contains(secondMethods, "session/resume"));
    if (row.wantNewSession) {
      ASSERT_NE(find(second, ev::SessionCapture), nullptr);
      // A new session must be announced with its own id. A session taken up again is not
      // announced, and its request must carry the old id.
      EXPECT_NE(find(second, ev::SessionCapture)->Content, sid);
    } else {
      EXPECT_EQ(find(second, ev::SessionCapture), nullptr);
      for (auto& e : logEntries())
        if (e["pid"] == pids[1] && e.contains("msg") && e["msg"].value("method", "") == row.wantMethod)
          EXPECT_EQ(e["msg"]["params"]["sessionId"], sid);
      // The session's settings are applied again after the take-up.
      bool modeAgain = false;
      for (auto& e : logEntries())
        if (e["pid"] == pids[1] && e.contains("msg") && e["msg"].value("method", "") == "session/set_config_option")
          modeAgain = modeAgain || e["msg"]["params"]["configId"] == "mode";
      EXPECT_TRUE(modeAgain);
    }
  }
}

TEST_F(FakeAgentTest, CancelledTurnTellsTheAgentAndKeepsALiveConnection) {
  auto a = agent();
  auto ctx = Context::WithCancel(Context::Background());
  auto q = start(a, request("slow"), ctx);
  std::vector<StreamEvent> seen;
  // Waiting for "working" makes sure the prompt is running in the agent before the cancel, so the
  // cancel really has to reach it.
  ASSERT_TRUE(popUntil(q, [](const StreamEvent& e) { return e.Type == ev::Content && e.Content == "working"; }, &seen));
  ctx->Cancel();
  auto rest = drain(q);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().Type, ev::Done);
  EXPECT_EQ(find(rest, ev::Warning), nullptr);
  // Exactly one notice: the agent must hear of the cancel, but not twice.
  EXPECT_EQ(received("session/cancel").size(), 1u);
  // The chat's own cancel follows the context's; neither harms the agent.
  pool_->CancelTurn("chat-1");
  EXPECT_TRUE(pool_->GetConn("chat-1")->IsAlive());

  auto evs = runTurn(a, request("hello"));
  EXPECT_EQ(evs.back().Type, ev::Done);
  EXPECT_EQ(contents(evs), std::vector<std::string>{"Hello"});
  // One process and no resume show that the second turn used the connection that was cancelled on.
  EXPECT_EQ(startedPids().size(), 1u);
  EXPECT_TRUE(received("session/resume").empty());
}

TEST_F(FakeAgentTest, CancelWhileTheAgentStartsEndsAsCancelledAndStopsIt) {
  auto a = agent("slow_new");
  auto ctx = Context::WithCancel(Context::Background());
  auto q = start(a, request("hello"), ctx);
  // Polls for up to 15 seconds (3000 times 5 ms) until the agent has the session request, so that
  // the cancel falls inside the start and not before it.
  for (int i = 0; i < 3000 && received("session/new").empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(received("session/new").size(), 1u);
  ctx->Cancel();
  auto evs = drain(q);
  // Done is the whole stream: cancelling a start yields neither an error nor a warning.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Type, ev::Done) << evs[0].Error;
  auto pids = startedPids();
  ASSERT_EQ(pids.size(), 1u);
  // No session exists yet that a later turn could use, so the half-started process must be gone as
  // well.
  EXPECT_TRUE(fl::test::WaitProcessesGone({pids[0]}));
  // The next turn starts cleanly.
  EXPECT_EQ(runTurn(a, request("hello")).back().Type, ev::Done);
}

TEST_F(FakeAgentTest, PermissionRequestComesAfterTheUpdatesSentBeforeItAndRejectionShowsAsSuch) {
  auto q = start(agent(), request("ordered"));
  std::vector<StreamEvent> seen;
  // seen collects what was popped up to the approval, so the checks below cover only what came
  // before it.
  ASSERT_TRUE(popUntil(
      q, [](const StreamEvent& e) { return e.Type == ev::ToolUse && e.Tool && e.Tool->Name == "PermissionApproval"; },
      &seen));
  // Every update the agent sent before its request is already there.
  auto texts = contents(seen);
  // The count together with the last text, "u39 ", shows that none of the updates was overtaken by
  // the request.
  ASSERT_EQ(texts.size(), 40u);
  EXPECT_EQ(texts.back(), "u39 ");
  bool toolCallBefore = false;
  for (auto& e : seen)
    if (e.Type == ev::ToolUse && e.Tool && e.Tool->Name != "PermissionApproval") toolCallBefore = true;
  EXPECT_TRUE(toolCallBefore);

  // The answer is addressed by the approval's tool id, and the result event further down must
  // carry that same id.
  EXPECT_EQ(pool_->RespondPermission("chat-1", "perm_tc-9", "reject", false), RespondResult::Answered);
  auto rest = drain(q);
  const StreamEvent* result = find(rest, ev::ToolResult);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->Tool->ID, "perm_tc-9");
  EXPECT_EQ(result->Tool->Status, "error");
  EXPECT_EQ(result->Tool->Output, "Rejected: Reject (reject_once)");
  // The agent's own text names the choice, so the rejection reached it and was not merely shown to
  // the user.
  EXPECT_EQ(contents(rest).back(), "PERM:selected:reject");
  EXPECT_EQ(rest.back().Type, ev::Done);
}

TEST_F(FakeAgentTest, MalformedAnswersNeverLeaveATurnWithoutItsEnd) {
  for (const std::string scenario : {"null_members", "bad_init"}) {
    SCOPED_TRACE(scenario);
    // Closes the previous connection, so that the next scenario gets an agent started with its own
    // name.
    pool_->CloseConn("chat-1");
    auto evs = runTurn(agent(scenario), request("hello"));
    ASSERT_FALSE(evs.empty());
    // Malformed members must not cost the answer either: the turn ends with Done and shows the
    // usual text.
    EXPECT_EQ(evs.back().Type, ev::Done) << evs.back().Error;
    EXPECT_EQ(contents(evs), std::vector<std::string>{"Hello"});
    if (scenario == "null_members") {
      // The mode without a name is shown by its id; the one without an id
      // is left out; a null capability reads as not announced.
      const StreamEvent* m = find(evs, ev::ModeUpdate);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->Mode->AvailableModes, (std::vector<ModeDef>{{"a", "a"}}));
      EXPECT_FALSE(caps_->GetLoadSession("fake"));
    }
  }
}

TEST_F(FakeAgentTest, IdleSweepNeverClosesAConnectionWithATurnInFlight) {
  // No session-running test installed: the running prompt alone counts.
  auto q = start(agent(), request("slow"));
  std::vector<StreamEvent> seen;
  ASSERT_TRUE(popUntil(q, [](const StreamEvent& e) { return e.Type == ev::Content && e.Content == "working"; }, &seen));
  // With a limit of zero and a short sleep, a connection judged by time alone would be due for
  // closing. The running prompt is what has to keep it.
  Timing().IdleLimit = 0ms;
  std::this_thread::sleep_for(5ms);
  pool_->sweepOnce();
  auto c = pool_->GetConn("chat-1");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->IsAlive());
  pool_->CancelTurn("chat-1");
  auto rest = drain(q);
  EXPECT_EQ(rest.back().Type, ev::Done);
  // A second prompt or a second process would mean the sweep had closed the connection and the
  // turn had been retried unnoticed.
  EXPECT_EQ(received("session/prompt").size(), 1u);  // never sent again to a fresh agent
  EXPECT_EQ(startedPids().size(), 1u);
  // Once the turn is over the record is idle like any other.
  pool_->sweepOnce();
  EXPECT_EQ(pool_->GetConn("chat-1"), nullptr);
}

TEST_F(FakeAgentTest, AgentThatStopsReadingIsKilledNotWaitedOn) {
  // Shortened so that the blocked write below gives up after half a second.
  Timing().WriteTimeout = 500ms;
  auto a = agent();
  EXPECT_EQ(runTurn(a, request("deaf")).back().Type, ev::Done);
  // The first turn may end before the agent has stopped reading. The large prompt must not go out
  // until the log shows "deaf", or the agent could still take it in.
  for (int i = 0; i < 3000; ++i) {
    bool deaf = false;
    for (auto& e : logEntries()) deaf = deaf || e.value("event", "") == "deaf";
    if (deaf) break;
    std::this_thread::sleep_for(5ms);
  }
  // Taken before the next turn, while the log lists one process, so this is the agent that has to
  // be killed.
  int stuck = startedPids().at(0);
  // A prompt far larger than a pipe holds: the write cannot finish.
  std::string big = "hello " + std::string(2 * 1024 * 1024, 'x');
  auto evs = runTurn(a, request(big));
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().Type, ev::Done) << evs.back().Error;  // retried on a fresh agent
  EXPECT_TRUE(fl::test::WaitProcessesGone({stuck}));
  // The stuck agent and the one that took over: the retry happens once.
  EXPECT_EQ(startedPids().size(), 2u);
  // The chat's cancel never hangs on a stuck agent either.
  pool_->CancelTurn("chat-1");
}

TEST_F(FakeAgentTest, NullContextAndStoppedPoolAreRefused) {
  // A null context does not stop the turn: it runs to Done like one that cannot be cancelled,
  // through the backend and through a direct Prompt on the connection.
  ACPBackend backend(agent(), *pool_);
  auto s = backend.ExecuteStream(nullptr, request("hello"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(drain(s.Events).back().Type, ev::Done);
  auto conn = pool_->GetConn("chat-1");
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->Prompt(nullptr, json::array({{{"type", "text"}, {"text", "hello"}}}), NewEventQueue(), request("hello"))
                .Msg,
            "");

  pool_->StopAll();
  // Counted after the stop, so the last check shows that neither refused call started a process.
  // One reports the reason in its error, the other returns null.
  size_t before = startedPids().size();
  auto r = pool_->GetOrCreateConn(Context::Background(), agent(), "chat-2", project_);
  EXPECT_EQ(r.Conn, nullptr);
  EXPECT_EQ(r.Error.Msg, "acp: connection pool is stopped");
  EXPECT_EQ(pool_->GetOrCreateConnNoSession(Context::Background(), agent()), nullptr);
  EXPECT_EQ(startedPids().size(), before);
}

TEST_F(FakeAgentTest, DeliberateStopIsNotLoggedAsADeath) {
  // Must exist before the turn, so that it sees the messages of the whole life of the agent.
  testutil::LogRecorder rec;
  EXPECT_EQ(runTurn(agent(), request("hello")).back().Type, ev::Done);
  pool_->CloseConn("chat-1");
  // Waits up to 5 seconds for the stop to be logged. Checking at once could pass merely because
  // the process had not ended yet.
  for (int i = 0; i < 500 && rec.CountContaining("agent process stopped") == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rec.CountContaining("agent process died"), 0u) << rec.All();
}

TEST_F(FakeAgentTest, ClaudeAdapterSettingsAndNotices) {
  auto a = agent("adapter");
  ChatRequest req = request("hello");
  req.ThinkingEffort = "high";
  req.Model = "m2";
  auto evs = runTurn(a, req);
  ASSERT_EQ(evs.back().Type, ev::Done) << evs.back().Error;
  // The effort goes out under the adapter's own setting id.
  std::vector<std::string> sets;
  for (auto& m : received("session/set_config_option"))
    sets.push_back(m["msg"]["params"]["configId"].get<std::string>() + "=" + m["msg"]["params"]["value"].get<std::string>());
  // Compared as a whole list, so order counts and no other setting may be sent.
  EXPECT_EQ(sets, (std::vector<std::string>{"model=m2", "effort=high"}));
  // The adapter's notice is a warning, not part of the answer.
  EXPECT_EQ(contents(evs), std::vector<std::string>{"Hello"});
  // The notice has to arrive as an event of its own, with its text and markup unchanged.
  const StreamEvent* w = find(evs, ev::Warning);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Content, "**Warning:** We're changing auto mode.");
  EXPECT_EQ(find(evs, ev::ThinkingEffortUpdate)->ThinkingEffort->AvailableLevels.size(), 2u);

  // Changing the effort on the next turn must use the adapter's id again, and the notice must not
  // be repeated.
  req.ThinkingEffort = "low";
  auto evs2 = runTurn(a, req);
  EXPECT_EQ(evs2.back().Type, ev::Done);
  EXPECT_EQ(find(evs2, ev::Warning), nullptr);
  EXPECT_EQ(received("session/set_config_option").back()["msg"]["params"]["configId"], "effort");
}

}  // namespace
}  // namespace fl::ai::acp::testing
