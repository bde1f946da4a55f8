// The session executor and the orphan finaliser against a fresh database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/db_fixture.h"
#include "ai/run_io.h"
#include "chat/executor.h"
#include "chat/runtime.h"
#include "db/chat_store.h"

using namespace fl;
using namespace fl::chat;
using ai::StreamEvent;
using json = nlohmann::json;

namespace {

class ExecutorTest : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    sid = test::Must(db::CreateSession("/p", "claude", "t", "", "", "default", "chat"));
    msg = test::Must(db::AddChatMessage("/p", "claude", sid, "assistant", true, "{\"blocks\":[]}", {}, ""));
    SessionRuntime::Deps d;
    d.events = &sink;
    rt = std::make_unique<SessionRuntime>(d);
    turn = rt->TryStartTurn(sid, nullptr);
  }
  ExecutorConfig cfg() {
    ExecutorConfig c;
    c.ProjectPath = "/p";
    c.Backend = "claude";
    c.SessionID = sid;
    c.StreamingMessageID = msg;
    c.Turn = turn;
    c.FlushInterval = std::chrono::hours(1);  // only the event cadence flushes
    return c;
  }
  // Runs the events through an executor; the queue is closed after them
  // unless keepOpen.
  RunResult run(std::vector<StreamEvent> evs, bool close = true) {
    auto q = ai::NewEventQueue();
    for (auto& e : evs) q->Push(e);
    if (close) q->Close();
    SessionExecutor ex(turn->Ctx, cfg());
    return ex.Finalize(ex.RunWithChannel(q), q);
  }
  json stored() { return json::parse(Text("SELECT content FROM chat_history WHERE id = ?", {msg})); }
  static StreamEvent text(const std::string& t) { return StreamEvent::Text(ai::ev::Content, t); }

  RecordingSessionEventSink sink;
  std::unique_ptr<SessionRuntime> rt;
  TurnPtr turn;
  std::string sid;
  int64_t msg = 0;
};

TEST_F(ExecutorTest, EveryFifthEventFlushes) {
  auto q = ai::NewEventQueue();
  SessionExecutor ex(turn->Ctx, cfg());
  std::thread t([&] { ex.RunWithChannel(q); });
  for (int i = 0; i < 4; i++) q->Push(text("x"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(stored()["blocks"].size(), 0u) << "four events write nothing";
  q->Push(text("y"));
  for (int i = 0; i < 200 && stored()["blocks"].empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(stored()["blocks"][0]["text"], "xxxxy");
  q->Push(StreamEvent::Of(ai::ev::Done));
  t.join();
}

TEST_F(ExecutorTest, Outcomes) {
  struct Row {
    const char* name;
    std::vector<StreamEvent> events;
    bool close;
    bool wantEmpty;
    std::string wantError;
    std::string wantLastReason;
  };
  StreamEvent err = StreamEvent::Of(ai::ev::Error);
  err.Error = "agent crashed";
  err.Reason = "backend_exit";
  StreamEvent raw = StreamEvent::Of(ai::ev::RawOutput);
  raw.RawOutput = "line";
  std::vector<Row> rows = {
      {"done without content", {raw, StreamEvent::Of(ai::ev::Done)}, true, true, "", "empty"},
      {"text then done", {text("hi"), StreamEvent::Of(ai::ev::Done)}, true, false, "", ""},
      {"error event", {text("hi"), err}, true, false, "agent crashed", "backend_exit"},
      {"closed without done", {text("hi")}, true, false, kBackendEndedText, "backend_exit"},
  };
  for (auto& r : rows) {
    auto res = run(r.events, r.close);
    EXPECT_EQ(res.Empty, r.wantEmpty) << r.name;
    EXPECT_EQ(res.ErrorText, r.wantError) << r.name;
    auto c = stored();
    EXPECT_FALSE(c.contains("cancelled")) << r.name << c.dump();
    EXPECT_EQ(c["metadata"]["transport"], "cli") << r.name;
    EXPECT_EQ(c["blocks"].back().value("reason", ""), r.wantLastReason) << r.name << c.dump();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_history WHERE streaming = 1"), 0) << r.name;
    // Next row for the next case.
    msg = test::Must(db::AddChatMessage("/p", "claude", sid, "assistant", true, "{\"blocks\":[]}", {}, ""));
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ai_raw_responses WHERE raw_output = 'line'"), 1);
}

TEST_F(ExecutorTest, UserCancelKeepsBlocksAndMarksCancelled) {
  auto q = ai::NewEventQueue();
  for (int i = 0; i < 5; i++) q->Push(text("p"));
  SessionExecutor ex(turn->Ctx, cfg());
  RunResult f;
  std::thread t([&] { f = ex.Finalize(ex.RunWithChannel(q), q); });
  // The fifth event's flush shows that all five were folded.
  for (int i = 0; i < 500 && stored()["blocks"].empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  rt->CancelSession(sid);
  t.join();
  EXPECT_EQ(f.CancelReason, "user");
  auto c = stored();
  EXPECT_EQ(c["cancelled"], true) << c.dump();
  EXPECT_EQ(c["blocks"][0]["text"], "ppppp");
}

TEST_F(ExecutorTest, FirstCapturedSessionIDStays) {
  StreamEvent a = StreamEvent::Text(ai::ev::SessionCapture, "ext-1");
  StreamEvent b = StreamEvent::Text(ai::ev::SessionCapture, "ext-2");
  run({a, b, text("x"), StreamEvent::Of(ai::ev::Done)});
  EXPECT_EQ(db::GetExternalSessionID(sid), "ext-1");
}

// An agent's session id is kept only from a run that succeeded; after the
// agent refused the stored id and started afresh, the new one replaces it.
TEST_F(ExecutorTest, SessionIDIsKeptOnlyFromASuccessfulRun) {
  auto capture = [](const std::string& id) { return StreamEvent::Text(ai::ev::SessionCapture, id); };
  StreamEvent failed = StreamEvent::Of(ai::ev::Error);
  failed.Error = "Not logged in";
  StreamEvent reset = StreamEvent::Text(ai::ev::Warning, "started a new session");
  reset.Reason = std::string(ai::reason::SessionReset);
  StreamEvent meta = StreamEvent::Of(ai::ev::Metadata);
  meta.Meta = ai::Metadata{};
  meta.Meta->SessionID = "from-meta";
  struct Row {
    std::string name, stored;
    std::vector<StreamEvent> events;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"failed run", "", {capture("9bdda47e"), text("x"), failed}, ""},
      {"run that never ended", "", {capture("ext-1"), text("x")}, ""},
      {"successful run", "", {meta, text("x"), StreamEvent::Of(ai::ev::Done)}, "from-meta"},
      {"refused id replaced", "old", {reset, capture("new"), text("x"), StreamEvent::Of(ai::ev::Done)}, "new"},
      {"refused id and no new one", "old", {reset, text("x"), StreamEvent::Of(ai::ev::Done)}, ""},
      {"stored id stays", "old", {capture("new"), text("x"), StreamEvent::Of(ai::ev::Done)}, "old"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(db::UpdateExternalSessionID(sid, row.stored));
    run(row.events);
    EXPECT_EQ(db::GetExternalSessionID(sid), row.want);
  }
}

TEST_F(ExecutorTest, OldTurnsEndLeavesNewerTurnsAnswerStreaming) {
  rt->CancelSession(sid);
  auto newer = rt->TryStartTurn(sid, nullptr);
  ASSERT_TRUE(newer);
  int64_t newerRow = test::Must(db::AddChatMessage("/p", "claude", sid, "assistant", true, "{\"blocks\":[]}", {}, ""));
  rt->FinishTurn(turn);
  EXPECT_EQ(Count("SELECT streaming FROM chat_history WHERE id = ?", {newerRow}), 1);
  rt->FinishTurn(newer);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_history WHERE streaming = 1"), 0);
}

TEST_F(ExecutorTest, OrphanFinaliserForms) {
  struct Row {
    const char* name;
    std::string content;
    json want;
  } rows[] = {
      {"plain text", "abc", json{{"blocks", {{{"text", "abc"}, {"type", "text"}}}}, {"cancelled", true}}},
      {"object gains warning",
       "{\"blocks\":[],\"metadata\":{}}",
       json{{"blocks",
             {{{"reason", "finalize_busy"}, {"text", "Finalization failed, AI response may be incomplete"},
               {"type", "warning"}}}},
            {"cancelled", true},
            {"metadata", json::object()}}},
      {"already cancelled", "{\"blocks\":[{\"type\":\"text\",\"text\":\"k\"}],\"cancelled\":false}",
       json{{"blocks", {{{"text", "k"}, {"type", "text"}}}}, {"cancelled", false}}},
  };
  for (const auto& r : rows) {
    int64_t id = test::Must(db::AddChatMessage("/p", "claude", sid, "assistant", true, r.content, {}, ""));
    rt->FinalizeOrphanedStreamingMessages(sid);
    EXPECT_EQ(json::parse(Text("SELECT content FROM chat_history WHERE id = ?", {id})), r.want) << r.name;
    EXPECT_EQ(Count("SELECT streaming FROM chat_history WHERE id = ?", {id}), 0) << r.name;
  }
}

}  // namespace
