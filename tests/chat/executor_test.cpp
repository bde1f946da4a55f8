// The session executor and the orphan finaliser against a fresh database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/db_fixture.h"
#include "ai/run_io.h"
#include "chat/answer_flusher.h"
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
    sid = test::Must(db::CreateSession(database, "/p", "claude", "t", "", "", "default", "chat"));
    msg = test::Must(db::AddChatMessage(database, "/p", "claude", sid, "assistant", true, "{\"blocks\":[]}", {}, ""));
    SessionRuntime::Deps d;
    d.events = &sink;
    d.db = &database;
    rt = std::make_unique<SessionRuntime>(d);
    turn = rt->TryStartTurn(sid, nullptr);
  }
  ExecutorConfig cfg() {
    ExecutorConfig c;
    c.DB = &database;
    c.ProjectPath = "/p";
    c.Backend = "claude";
    c.SessionID = sid;
    c.StreamingMessageID = msg;
    c.Turn = turn;
    c.FlushInterval = std::chrono::hours(1);  // only the folded bytes flush
    c.FlushBytes = 5;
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
  // The answer as a reader of the history sees it.
  json stored() {
    auto m = test::Must(db::GetMessageByID(database, msg));
    return json::parse(m->Content);
  }
  static StreamEvent text(const std::string& t) { return StreamEvent::Text(ai::ev::Content, t); }

  RecordingSessionEventSink sink;
  std::unique_ptr<SessionRuntime> rt;
  TurnPtr turn;
  std::string sid;
  int64_t msg = 0;
};

TEST_F(ExecutorTest, FlushesByFoldedBytesAndByTick) {
  auto q = ai::NewEventQueue();
  SessionExecutor ex(turn->Ctx, cfg());
  std::thread t([&] { ex.RunWithChannel(q); });
  for (int i = 0; i < 4; i++) q->Push(text("x"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(stored()["blocks"].size(), 0u) << "four bytes write nothing";
  q->Push(text("y"));
  for (int i = 0; i < 200 && stored()["blocks"].empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(stored()["blocks"][0]["text"], "xxxxy");
  q->Push(StreamEvent::Of(ai::ev::Done));
  t.join();

  // With a short tick, a single byte is stored within a tick.
  auto c = cfg();
  c.FlushBytes = 1 << 20;
  c.FlushInterval = std::chrono::milliseconds(20);
  msg = test::Must(db::AddChatMessage(database, "/p", "claude", sid, "assistant", true, "{\"blocks\":[]}", {}, ""));
  c.StreamingMessageID = msg;
  auto q2 = ai::NewEventQueue();
  SessionExecutor ex2(turn->Ctx, c);
  std::thread t2([&] { ex2.RunWithChannel(q2); });
  q2->Push(text("z"));
  for (int i = 0; i < 200 && stored()["blocks"].empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(stored()["blocks"][0]["text"], "z");
  q2->Push(StreamEvent::Of(ai::ev::Done));
  t2.join();
}

// A chat reloaded mid-answer reads the answer from the running turn: it has
// what the agent sent before any flush stored it, and nothing once the run
// is over (the stored answer is then whole).
TEST_F(ExecutorTest, RunningTurnShowsTheAnswerBeforeItIsStored) {
  auto c = cfg();
  c.FlushBytes = 1 << 20;  // nothing is stored while the run goes on
  auto q = ai::NewEventQueue();
  SessionExecutor ex(turn->Ctx, c);
  RunResult f;
  EXPECT_FALSE(turn->CurrentAnswer()) << "no executor runs yet";
  std::thread t([&] { f = ex.Finalize(ex.RunWithChannel(q), q); });
  q->Push(text("T0 "));
  q->Push(text("T1 "));
  std::optional<Turn::AnswerView> view;
  for (int i = 0; i < 500; i++) {
    view = turn->CurrentAnswer();
    if (view && view->Content.find("T1") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(view);
  EXPECT_EQ(view->MessageID, msg);
  EXPECT_EQ(json::parse(view->Content)["blocks"][0]["text"], "T0 T1 ");
  EXPECT_TRUE(stored()["blocks"].empty()) << "the stored copy still lags";
  q->Push(StreamEvent::Of(ai::ev::Done));
  t.join();
  EXPECT_FALSE(turn->CurrentAnswer());
  EXPECT_EQ(stored()["blocks"][0]["text"], "T0 T1 ");
}

// A run far larger than both queues, with no browser reading: the stored
// answer keeps every event once, and the live queue's text is coalesced so
// that a browser connecting late still gets it in order.
TEST_F(ExecutorTest, BurstWithoutReaderKeepsEverything) {
  auto q = ai::NewEventQueue();
  auto c = cfg();
  c.FlushBytes = 4096;
  SessionExecutor ex(turn->Ctx, c);
  RunResult f;
  std::thread t([&] { f = ex.Finalize(ex.RunWithChannel(q), q); });
  std::string want;
  for (int i = 0; i < 2000; i++) {
    std::string line = "L" + std::to_string(i) + "\n";
    want += line;
    q->Push(text(line));
  }
  q->Push(StreamEvent::Of(ai::ev::Done));
  t.join();
  EXPECT_TRUE(f.Done);
  auto got = stored();
  ASSERT_EQ(got["blocks"].size(), 1u) << got.dump().substr(0, 500);
  EXPECT_EQ(got["blocks"][0]["text"], want);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_answer_pieces"), 0) << "a final answer keeps no pieces";
  std::string live;
  while (auto e = turn->Live->TryPop()) live += e->Content;
  EXPECT_EQ(live, want);
}

// With a flusher the run does not wait for the database: while another
// writer holds the write lock, every event still reaches the live queue at
// once. What was flushed meanwhile is stored as the answer so far once the
// lock is free, and the final answer is whole.
TEST_F(ExecutorTest, FlusherKeepsTheRunGoingWhileTheDatabaseIsBusy) {
  AnswerFlusher flusher(database);
  auto c = cfg();  // every event flushes
  c.Flusher = &flusher;
  auto q = ai::NewEventQueue();
  SessionExecutor ex(turn->Ctx, c);
  RunResult f;
  std::thread t([&] { f = ex.Finalize(ex.RunWithChannel(q), q); });
  std::string want;
  {
    auto hold = database.WriteBegin();
    for (int i = 0; i < 100; i++) {
      std::string line = "L" + std::to_string(i) + "\n";
      want += line;
      q->Push(text(line));
    }
    std::string live;
    for (int i = 0; i < 500 && live.size() < want.size(); i++) {
      while (auto e = turn->Live->TryPop()) live += e->Content;
      if (live.size() < want.size()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(live, want) << "forwarded while the database was held";
    hold.Rollback();
  }
  flusher.Drain();
  EXPECT_EQ(stored()["blocks"][0]["text"], want);
  q->Push(text("end"));
  q->Push(StreamEvent::Of(ai::ev::Done));
  t.join();
  EXPECT_TRUE(f.Done);
  flusher.Drain();
  EXPECT_EQ(stored()["blocks"][0]["text"], want + "end");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_answer_pieces"), 0) << "a final answer keeps no pieces";
}

// Past the answer limit the answer is cut with a warning, live and stored,
// and the rest of the run is read but not kept.
TEST_F(ExecutorTest, AnswerPastTheLimitIsCutWithAWarning) {
  auto c = cfg();
  c.MaxAnswerBytes = 1000;
  auto q = ai::NewEventQueue();
  for (int i = 0; i < 30; i++) q->Push(text(std::string(99, 'a') + "\n"));
  q->Push(StreamEvent::Of(ai::ev::Done));
  q->Close();
  SessionExecutor ex(turn->Ctx, c);
  auto f = ex.Finalize(ex.RunWithChannel(q), q);
  EXPECT_TRUE(f.Done);
  auto got = stored();
  ASSERT_EQ(got["blocks"].size(), 2u) << got.dump();
  EXPECT_EQ(got["blocks"][0]["text"].get<std::string>().size(), 1000u);
  EXPECT_EQ(got["blocks"][1]["type"], "warning");
  EXPECT_EQ(got["blocks"][1]["reason"], kAnswerCutReason);
  bool warned = false;
  size_t liveText = 0;
  while (auto e = turn->Live->TryPop()) {
    warned |= e->Type == ai::ev::Warning && e->Reason == kAnswerCutReason;
    liveText += e->Content.size() * (e->Type == ai::ev::Content);
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ(liveText, 1000u) << "the browser is shown what is stored";
}

TEST_F(ExecutorTest, Outcomes) {
  struct Row {
    const char* name;
    std::vector<StreamEvent> events;
    bool close;
    bool wantEmpty;
    bool wantDone;
    std::string wantError;
    std::string wantLastReason;
    size_t wantBlocks;
  };
  StreamEvent err = StreamEvent::Of(ai::ev::Error);
  err.Error = "agent crashed";
  err.Reason = "backend_exit";
  StreamEvent died = StreamEvent::Text(ai::ev::Warning, "AI backend exited abnormally");
  died.Reason = "backend_exit";
  StreamEvent raw = StreamEvent::Of(ai::ev::RawOutput);
  raw.RawOutput = "line";
  const StreamEvent done = StreamEvent::Of(ai::ev::Done);
  std::vector<Row> rows = {
      {"done without content", {raw, done}, true, true, true, "", "empty", 1},
      {"text then done", {text("hi"), done}, true, false, true, "", "", 1},
      {"error event", {text("hi"), err}, true, false, true, "agent crashed", "backend_exit", 2},
      {"closed without done", {text("hi")}, true, false, false, kBackendEndedText, "backend_exit", 2},
      // The program's own warning is the reason; no second one is added.
      {"program died, then closed", {text("hi"), died}, true, false, false, "AI backend exited abnormally",
       "backend_exit", 2},
      // A wrapper that ends a dead program's run with done does not make it
      // a finished run.
      {"program died, then a wrapper's done", {text("hi"), died, done}, true, false, false,
       "AI backend exited abnormally", "backend_exit", 2},
  };
  for (auto& r : rows) {
    auto res = run(r.events, r.close);
    EXPECT_EQ(res.Empty, r.wantEmpty) << r.name;
    EXPECT_EQ(res.Done, r.wantDone) << r.name;
    EXPECT_EQ(res.ErrorText, r.wantError) << r.name;
    auto c = stored();
    EXPECT_FALSE(c.contains("cancelled")) << r.name << c.dump();
    EXPECT_EQ(c["metadata"]["transport"], "cli") << r.name;
    EXPECT_EQ(c["blocks"].back().value("reason", ""), r.wantLastReason) << r.name << c.dump();
    EXPECT_EQ(c["blocks"].size(), r.wantBlocks) << r.name << c.dump();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_history WHERE streaming = 1"), 0) << r.name;
    // Next row for the next case.
    msg = test::Must(db::AddChatMessage(database, "/p", "claude", sid, "assistant", true, "{\"blocks\":[]}", {}, ""));
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ai_raw_responses WHERE raw_output = 'line'"), 1);
}

TEST_F(ExecutorTest, UserCancelKeepsBlocksAndMarksCancelled) {
  auto q = ai::NewEventQueue();
  for (int i = 0; i < 5; i++) q->Push(text("p"));
  SessionExecutor ex(turn->Ctx, cfg());
  RunResult f;
  std::thread t([&] { f = ex.Finalize(ex.RunWithChannel(q), q); });
  // The flush after the fifth byte shows that all five were folded.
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
  EXPECT_EQ(db::GetExternalSessionID(database, sid), "ext-1");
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
    ASSERT_TRUE(db::UpdateExternalSessionID(database, sid, row.stored));
    run(row.events);
    EXPECT_EQ(db::GetExternalSessionID(database, sid), row.want);
  }
}

TEST_F(ExecutorTest, OldTurnsEndLeavesNewerTurnsAnswerStreaming) {
  // The session freed while the old worker still closes (a forced clear).
  rt->SetSessionRunning(sid, false, true);
  auto newer = rt->TryStartTurn(sid, nullptr);
  ASSERT_TRUE(newer);
  int64_t newerRow = test::Must(db::AddChatMessage(database, "/p", "claude", sid, "assistant", true, "{\"blocks\":[]}", {}, ""));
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
    int64_t id = test::Must(db::AddChatMessage(database, "/p", "claude", sid, "assistant", true, r.content, {}, ""));
    rt->FinalizeOrphanedStreamingMessages(sid);
    EXPECT_EQ(json::parse(Text("SELECT content FROM chat_history WHERE id = ?", {id})), r.want) << r.name;
    EXPECT_EQ(Count("SELECT streaming FROM chat_history WHERE id = ?", {id}), 0) << r.name;
  }
}

// The live events that build the answer carry their place in the turn, the
// others none; the next run of the same turn (a queued follow-up) goes on
// counting, and its answer view starts after what the earlier run numbered.
TEST_F(ExecutorTest, NumbersTheAnswersLiveEventsAcrossTheTurnsRuns) {
  StreamEvent plan = StreamEvent::Of(ai::ev::PlanUpdate);
  plan.Plan = ai::PlanState{};
  run({text("a"), plan, text("b"), StreamEvent::Of(ai::ev::Done)});
  run({text("c"), StreamEvent::Of(ai::ev::Done)});
  std::vector<std::pair<std::string, uint64_t>> got;
  while (auto e = turn->Live->TryPop())
    if (e->Type != ai::ev::Done) got.emplace_back(e->Type + ":" + e->Content, e->Seq);
  std::vector<std::pair<std::string, uint64_t>> want = {
      {"content:a", 1}, {"plan_update:", 0}, {"content:b", 2}, {"content:c", 3}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(turn->LastSeq(), 3u);
}

}  // namespace
