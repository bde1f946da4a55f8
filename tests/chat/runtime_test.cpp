// The chat runtime without a socket: turn registration, cancel, the live
// queue's reserved room, the follow-up queue, previews and prompt quoting.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include "chat/followup_queue.h"
#include "chat/live_queue.h"
#include "chat/request.h"
#include "chat/runtime.h"

using namespace fl;
using namespace fl::chat;

namespace {

// The runtime keeps pointers to the sink and the vector, so both must outlive it. Tests declare
// them before the runtime, which is therefore destroyed first.
SessionRuntime makeRuntime(RecordingSessionEventSink& sink, std::vector<std::string>* agentCancels = nullptr) {
  SessionRuntime::Deps d;
  d.events = &sink;
  // Captures the pointer by value; a reference to the parameter would dangle once this function
  // returns. Without a vector the callback stays unset.
  if (agentCancels) d.cancelAgentTurn = [agentCancels](const std::string& s) { agentCancels->push_back(s); };
  return SessionRuntime(d);
}

TEST(SessionRuntime, ConcurrentStartsGiveOneTurn) {
  RecordingSessionEventSink sink;
  SessionRuntime rt = makeRuntime(sink);
  // Atomic because the threads may increment it at the same time.
  std::atomic<int> started{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&] {
      if (rt.TryStartTurn("s", nullptr)) started++;
    });
  // The count and the sink are read after all threads are done, and a thread object must be joined
  // before it is destroyed.
  for (auto& t : ts) t.join();
  EXPECT_EQ(started, 1);
  // The seven refused starts must not report a status either.
  EXPECT_EQ(sink.Statuses("s"), std::vector<std::string>{"running"});
  // Registered together with the running mark: visible at once.
  EXPECT_TRUE(rt.GetTurn("s"));
}

TEST(SessionRuntime, CancelBelongsToItsTurn) {
  RecordingSessionEventSink sink;
  std::vector<std::string> agentCancels;
  SessionRuntime rt = makeRuntime(sink, &agentCancels);
  // Cancelling a session without a turn succeeds but reports nothing.
  EXPECT_TRUE(rt.CancelSession("idle"));
  EXPECT_TRUE(sink.Events().empty());

  auto t1 = rt.TryStartTurn("s", nullptr);
  // This waiting message shows below that a user's cancel also empties the follow-up queue.
  rt.Queue().Enqueue("s", {"later", {}, {}, ""});
  EXPECT_TRUE(rt.CancelSession("s"));
  EXPECT_TRUE(t1->Ctx->Done());
  // Running until the turn's worker has written its rows: nothing new
  // starts in between, and a second cancel changes nothing.
  EXPECT_TRUE(rt.IsSessionRunning("s"));
  EXPECT_FALSE(rt.TryStartTurn("s", nullptr));
  EXPECT_TRUE(rt.CancelSession("s"));
  EXPECT_TRUE(rt.IsSessionRunning("s"));
  EXPECT_TRUE(rt.Queue().Get("s").empty());
  // One entry after two cancels: the second did not reach the agent again.
  EXPECT_EQ(agentCancels, std::vector<std::string>{"s"});
  // The cancel itself puts the closing event into the live queue, so a reader learns of it before
  // the worker finishes.
  auto ev = t1->Live->TryPop();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, "cancelled");
  EXPECT_EQ(sink.Statuses("s"), (std::vector<std::string>{"running", "cancelled"}));

  // Once the old worker ends the session is free; the reason stays with t1.
  rt.FinishTurn(t1);
  EXPECT_FALSE(rt.IsSessionRunning("s"));
  auto t2 = rt.TryStartTurn("s", nullptr);
  ASSERT_TRUE(t2);
  EXPECT_EQ(rt.GetTurn("s"), t2);
  EXPECT_FALSE(t2->Live->Closed());
  // Asked of the new turn first: if the reason were kept per session, t2 would take "user" here.
  // Taking a reason also clears it, so t1 gives "user" once and then an empty string.
  EXPECT_EQ(t2->TakeCancelReason(), "");
  EXPECT_EQ(t1->TakeCancelReason(), "user");
  EXPECT_EQ(t1->TakeCancelReason(), "");
  rt.FinishTurn(t2);
  EXPECT_FALSE(rt.IsSessionRunning("s"));
  // Finishing a turn closes its live queue, which is how readers see the end when no closing event
  // came.
  EXPECT_TRUE(t2->Live->Closed());
}

TEST(SessionRuntime, StoppingCancelsEveryTurnWithoutAUsersReason) {
  RecordingSessionEventSink sink;
  std::vector<std::string> agentCancels;
  SessionRuntime rt = makeRuntime(sink, &agentCancels);
  auto a = rt.TryStartTurn("a", nullptr);
  auto b = rt.TryStartTurn("b", nullptr);
  rt.Queue().Enqueue("a", {"later", {}, {}, ""});
  // Unlike CancelSession, this leaves queued follow-ups in place, passes its text to the turn's
  // context and records no cancel reason to take.
  rt.CancelAllTurns("server stopping");
  for (const auto& t : {a, b}) {
    EXPECT_TRUE(t->Ctx->Done());
    EXPECT_EQ(t->Ctx->Reason(), "server stopping");
    // Not the user's cancel: the answer says the response was cut short.
    EXPECT_EQ(t->TakeCancelReason(), "");
  }
  // Sorted because the order in which the sessions are cancelled is not part of the test.
  std::sort(agentCancels.begin(), agentCancels.end());
  EXPECT_EQ(agentCancels, (std::vector<std::string>{"a", "b"}));
  // Each worker still ends its own turn.
  EXPECT_TRUE(rt.IsSessionRunning("a"));
  EXPECT_EQ(rt.Queue().Get("a").size(), 1u);
  rt.FinishTurn(a);
  rt.FinishTurn(b);
  EXPECT_TRUE(rt.GetRunningSessionIDs().empty());
}

TEST(SessionRuntime, ClaimIsPerTurn) {
  RecordingSessionEventSink sink;
  SessionRuntime rt = makeRuntime(sink);
  auto t = rt.TryStartTurn("s", nullptr);
  EXPECT_TRUE(t->TryClaim());
  EXPECT_FALSE(t->TryClaim());
  // The claim admits one reader at a time; releasing it lets another claim succeed while the turn
  // is still running.
  t->ReleaseClaim();
  EXPECT_TRUE(t->TryClaim());
}

// A reader whose client went away frees the claim at once; it discards
// events only until the next reader claims, and never one queued after.
TEST(SessionRuntime, DepartedReaderHandsTheClaimOver) {
  using namespace std::chrono_literals;
  RecordingSessionEventSink sink;
  SessionRuntime rt = makeRuntime(sink);
  auto t = rt.TryStartTurn("s", nullptr);
  ASSERT_TRUE(t->TryClaim());
  t->Live->Offer(ai::StreamEvent::Text("content", "seen by nobody"));
  std::optional<Turn::DrainEnd> end;
  // The call blocks until a new claim or the turn's end, so it needs its own thread. The result is
  // read after the join, which keeps the access to it free of a race.
  std::thread departed([&] { end = t->ReleaseAndDrain(); });
  // The stale event is discarded while nobody reads.
  for (int i = 0; i < 500 && t->Live->Size() > 0; i++) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(t->Live->Size(), 0u);

  bool claimed = false;
  for (int i = 0; i < 500 && !(claimed = t->TryClaim()); i++) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(claimed);
  departed.join();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, Turn::DrainEnd::Claimed);
  // The successful claim above is exclusive, even though the departed reader's call has just
  // returned.
  EXPECT_FALSE(t->TryClaim());

  // Offered after the handover, so the drain must have stopped by now; otherwise this event could
  // vanish before the new reader sees it.
  t->Live->Offer(ai::StreamEvent::Text("content", "for the new reader"));
  auto e = t->Live->TryPop();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Content, "for the new reader");
  rt.FinishTurn(t);
}

TEST(SessionRuntime, DepartedReaderStopsAtTheTurnsEnd) {
  struct Case {
    const char* name;
    // Brings the turn to its end in the way under test, before the drain starts.
    std::function<void(Turn&)> end;
    Turn::DrainEnd::Kind kind;
    std::string type;
  };
  std::vector<Case> cases = {
      {"closing event", [](Turn& t) { t.Live->OfferTerminal(ai::StreamEvent::Of(ai::ev::Cancelled)); },
       Turn::DrainEnd::Terminal, std::string(ai::ev::Cancelled)},
      {"queue closed", [](Turn& t) { t.Live->Close(); }, Turn::DrainEnd::Closed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSessionEventSink sink;
    SessionRuntime rt = makeRuntime(sink);
    auto t = rt.TryStartTurn("s", nullptr);
    ASSERT_TRUE(t->TryClaim());
    t->Live->Offer(ai::StreamEvent::Text("content", "x"));
    c.end(*t);
    // Needs no second thread, because the turn has already ended. The drain discards "x" first,
    // then meets the closing event and returns its type, or finds the queue closed and returns an
    // empty type.
    auto end = t->ReleaseAndDrain();
    EXPECT_EQ(end.kind, c.kind);
    EXPECT_EQ(end.type, c.type);
    EXPECT_TRUE(t->TryClaim());
    rt.FinishTurn(t);
  }
}

TEST(LiveQueue, FullQueueKeepsRoomForTheClosingEvent) {
  RecordingSessionEventSink sink;
  SessionRuntime rt = makeRuntime(sink);
  auto t = rt.TryStartTurn("s", nullptr);
  // Fills the ordinary room exactly, so the next ordinary event is refused while a terminal one
  // still fits. Sending to a session without a turn is refused too.
  for (size_t i = 0; i < kLiveQueueCapacity; i++) ASSERT_TRUE(rt.SendSessionEvent("s", ai::StreamEvent::Of("content")));
  EXPECT_FALSE(rt.SendSessionEvent("s", ai::StreamEvent::Of("content")));
  EXPECT_FALSE(rt.SendSessionEvent("none", ai::StreamEvent::Of("content")));
  EXPECT_EQ(t->Live->OfferTerminal(ai::StreamEvent::Of("error")), PushResult::Ok);
  // Pops the queue until it is empty; the last type seen shows that the closing event stays behind
  // the ordinary ones.
  std::string last;
  while (auto e = t->Live->TryPop()) last = e->Type;
  EXPECT_EQ(last, "error");
}

TEST(FollowUpQueue, Operations) {
  FollowUpQueue q;
  EXPECT_FALSE(q.Dequeue("s"));
  q.Enqueue("s", {"a", {}, {}, ""});
  // Enqueue returns the queue as it stands after the addition, and an empty result when it
  // refuses.
  auto all = q.Enqueue("s", {"b", {}, {}, ""});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // An index outside the queue, 5 or -1 here, removes nothing, and the unchanged queue is
  // returned.
  EXPECT_EQ(q.Remove("s", 5).size(), 2u);
  EXPECT_EQ(q.Remove("s", -1).size(), 2u);
  auto left = q.Remove("s", 0);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Text, "b");
  q.Clear("s");
  EXPECT_TRUE(q.Get("s").empty());
  EXPECT_NE(NowRFC3339Local().find('T'), std::string::npos);
}

// Every session that ever queued a message once kept an empty queue for the
// life of the process: a year of sessions cost memory a week did not.
TEST(FollowUpQueue, EmptiedQueuesAreNotKept) {
  FollowUpQueue q;
  for (int i = 0; i < 100; i++) {
    std::string sid = "s" + std::to_string(i);
    q.Enqueue(sid, {"a", {}, {}, ""});
    q.Enqueue(sid, {"b", {}, {}, ""});
    // Odd sessions are emptied by Dequeue and even ones by Remove, since both paths have to drop
    // the empty queue.
    if (i % 2) {
      ASSERT_TRUE(q.Dequeue(sid));
      ASSERT_TRUE(q.Dequeue(sid));
    } else {
      q.Remove(sid, 0);
      q.Remove(sid, 0);
    }
  }
  EXPECT_EQ(q.Sessions(), 0u);
  // A queue emptied and refilled keeps working.
  q.Enqueue("s", {"a", {}, {}, ""});
  q.Dequeue("s");
  ASSERT_TRUE(q.Enqueue("s", {"c", {}, {}, ""}));
  ASSERT_EQ(q.Get("s").size(), 1u);
  EXPECT_EQ(q.Get("s")[0].Text, "c");
}

TEST(FollowUpQueue, BoundedInItemsAndBytes) {
  FollowUpQueue q;
  for (size_t i = 0; i < kMaxQueuedItems; i++) ASSERT_TRUE(q.Enqueue("s", {"m", {}, {}, ""})) << i;
  EXPECT_FALSE(q.Enqueue("s", {"one more", {}, {}, ""}));
  EXPECT_EQ(q.Get("s").size(), kMaxQueuedItems);
  // Other sessions have their own room; taking an item makes room again.
  EXPECT_TRUE(q.Enqueue("t", {"m", {}, {}, ""}));
  // Taking one item from the full queue lets exactly the refused kind of message in again.
  q.Dequeue("s");
  EXPECT_TRUE(q.Enqueue("s", {"m", {}, {}, ""}));

  // Texts and paths count together against the byte bound.
  std::string half(kMaxQueuedBytes / 2, 'x');
  ASSERT_TRUE(q.Enqueue("b", {half, {}, {}, ""}));
  EXPECT_FALSE(q.Enqueue("b", {half, {"p"}, {}, ""}));
  EXPECT_FALSE(q.Enqueue("b", {std::string(kMaxQueuedBytes + 1, 'y'), {}, {}, ""}));
  // Refused messages leave the queue as it was.
  EXPECT_EQ(q.Get("b").size(), 1u);
  EXPECT_TRUE(q.Enqueue("b", {half, {}, {}, ""}));
}

model::ContentBlock text(const std::string& t) {
  model::ContentBlock b;
  b.Type = "text";
  b.Text = t;
  return b;
}
model::ContentBlock tool() {
  model::ContentBlock b;
  b.Type = "tool_use";
  b.Name = "Read";
  return b;
}

// With a tool call, text after the last one wins; if there is none, the longest text does, so
// "AAAA" beats "B". Without tools the first text is taken, even when a later one is longer.
TEST(Preview, Table) {
  // One character past the limit and exactly on it: the first is cut to 512 plus an ellipsis, the
  // second stays whole.
  std::string long513(513, 'x'), long512(512, 'y');
  struct Row {
    const char* name;
    std::vector<model::ContentBlock> blocks;
    std::string want;
  } rows[] = {
      {"text after the last tool", {text("A"), tool(), text("B")}, "B"},
      {"longest when nothing follows the tool", {text("AAAA"), text("B"), tool()}, "AAAA"},
      {"first text without tools", {text("A"), text("BBBB")}, "A"},
      {"cut after 512 characters", {text(long513)}, std::string(512, 'x') + "\u2026"},
      {"512 characters whole", {text(long512)}, long512},
      {"nothing", {}, ""},
  };
  for (const auto& r : rows) EXPECT_EQ(extractPreviewFromBlocks(r.blocks), r.want) << r.name;
}

TEST(Prompt, ValuesPastedIntoCommandsAreQuoted) {
  EXPECT_EQ(ShellQuote("a b"), "'a b'");
  // A quote inside the value closes the quoted string, adds an escaped quote and opens it again,
  // so "; rm -rf ~;" remains plain text to the shell.
  EXPECT_EQ(ShellQuote("x'; rm -rf ~; echo '"), "'x'\\''; rm -rf ~; echo '\\'''");
  std::string p = processAtCommand("@task make a task", "/p/it's $(here)", "sid", "");
  // Inside single quotes the shell does not expand $(here), so the project path arrives literally.
  EXPECT_NE(p.find("--project '/p/it'\\''s $(here)'"), std::string::npos) << p;
  // With nothing but blanks after the command, the message comes back unchanged, trailing spaces
  // included.
  EXPECT_EQ(processAtCommand("@chatsearch   ", "/p", "s", ""), "@chatsearch   ");
  std::string cs = processAtCommand("@chatsearch foo", "/p", "s;x", "");
  EXPECT_NE(cs.find("--exclude-session-id 's;x'"), std::string::npos) << cs;
  // The directory line comes before the file line, and the message follows both.
  EXPECT_EQ(DecoratePrompt("m", {"/f"}, {"/d"}, {}), "[Current directory: /d]\n[Current file: /f]\nm");
}

}  // namespace

namespace {

TEST(SessionEvents, FormsAndOrder) {
  RecordingSessionEventSink sink;
  SessionRuntime rt = makeRuntime(sink);
  // Session events can be emitted without a running turn; these two come before the turn's own
  // "running" and "completed".
  rt.EmitSessionEvent("s", "permission_pending", false, "Bash");
  rt.EmitSessionEvent("s", "permission_resolved", false, "Bash");
  auto t = rt.TryStartTurn("s", nullptr);
  rt.FinishTurn(t);
  auto ev = sink.Events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].ToolName, "Bash");
  EXPECT_EQ(ev[1].ToolName, "") << "only a pending wait names its tool";
  EXPECT_EQ(ev[2].Status, "running");
  EXPECT_EQ(ev[3].Status, "completed");
  EXPECT_TRUE(ev[3].HasNewMessages);
  // The ordered JSON type keeps insertion order, so the dump checks field order as well as names
  // and values.
  nlohmann::ordered_json j = ev[0];
  EXPECT_EQ(j.dump(), R"({"session_id":"s","status":"permission_pending","has_new_messages":false,"tool_name":"Bash"})");
}

}  // namespace
