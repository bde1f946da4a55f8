/*
 * Runs AutoResumeBackend over a scripted inner backend. Each call to the inner ExecuteStream takes
 * the next Script, whose events a thread pushes into a queue; the wrapper forwards them to its own
 * queue, which the test drains. A finished ExitPlanMode call is the trigger: the wrapper cancels
 * the first run, sends resume_split, still passes on that run's late raw output, and starts a
 * second run with a changed request. A script that holds ends only when its context does, so a
 * wrapper that failed to cancel it would leave the test hanging.
 */
#include "ai/autoresume.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "ai_test_util.h"

namespace fl::ai {
namespace {

using testutil::Count;
using testutil::Drain;
using testutil::Types;

// The done flag tells a finished call from one just announced, and only the finished ExitPlanMode
// may cause the switch.
StreamEvent Tool(const std::string& name, bool done) {
  StreamEvent e = StreamEvent::Of(ev::ToolUse);
  e.Tool = ToolCall{name, "id-" + name, "{}", "", "", done};
  return e;
}
StreamEvent Raw(const std::string& s) {
  StreamEvent e = StreamEvent::Of(ev::RawOutput);
  e.RawOutput = s;
  return e;
}

// One scripted run: events sent at once; when holdUntilCancel is set the run
// then waits for its context to end (a killed program) and sends afterCancel.
struct Script {
  std::vector<StreamEvent> events;
  bool holdUntilCancel = false;
  std::vector<StreamEvent> afterCancel;
  bool failStart = false;
};

// Plays its scripts in order, one per call, and keeps a copy of each request so that tests can
// check what the wrapper asked for.
class ScriptedBackend : public AIBackend {
 public:
  explicit ScriptedBackend(std::vector<Script> runs) : runs_(std::move(runs)) {}
  ~ScriptedBackend() override {
    // Joining waits for scripts that hold, so their contexts must have ended by the time the
    // backend is destroyed.
    for (auto& t : threads_) t.join();
  }
  StreamStart ExecuteStream(const ContextPtr& ctx, const ChatRequest& req) override {
    std::lock_guard lk(mu_);
    // Recorded before either failure return, so a refused start still shows up in Requests().
    requests_.push_back(req);
    if (next_ >= runs_.size()) return StreamStart::Fail("no more scripted runs");
    Script s = runs_[next_++];
    if (s.failStart) return StreamStart::Fail("cannot start");
    auto q = NewEventQueue();
    // Queue, context and script are captured by value, so the thread touches no member of the
    // backend and needs no lock.
    threads_.emplace_back([q, ctx, s] {
      for (auto& e : s.events) q->Push(e);
      if (s.holdUntilCancel) {
        ctx->Wait();
        for (auto& e : s.afterCancel) q->Push(e);
      }
      // Closing is what lets a reader stop, including for a script that never sends done.
      q->Close();
    });
    return StreamStart{q, {}};
  }
  std::string Name() const override { return "scripted"; }
  std::vector<ChatRequest> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<Script> runs_;
  size_t next_ = 0;
  std::vector<ChatRequest> requests_;
  std::vector<std::thread> threads_;
};

// The fields set here get non-default values, so that a comparison with the second request shows
// one that was lost or wrongly kept.
ChatRequest FirstRequest() {
  ChatRequest r;
  r.Prompt = "plan it";
  r.SessionID = "requested-session";
  r.WorkDir = "/w";
  r.SystemPrompt = "sys";
  r.Model = "m";
  r.Command = "cmd";
  r.AgentID = "agent-1";
  r.ThinkingEffort = "high";
  r.Mode = "plan";
  r.ScheduledExecution = true;
  r.HasAttachments = true;
  r.AssistantMessageCount = 7;
  r.ForkContext = "FORK TRANSCRIPT";
  return r;
}

TEST(AutoResume, PassThroughWithoutPlanExit) {
  struct Case {
    const char* name;
    std::vector<StreamEvent> events;
    std::vector<std::string> want;
  };
  // The first case shows that an unfinished ExitPlanMode causes no switch and that events after
  // done are dropped. The second shows the wrapper adding done when the inner run closes without
  // one.
  const Case cases[] = {
      {"with done",
       {StreamEvent::Text(ev::Content, "a"), Raw("r"), Tool("ExitPlanMode", false), StreamEvent::Of(ev::Done),
        StreamEvent::Text(ev::Content, "after done")},
       {"content", "raw_output", "tool_use", "done"}},
      {"closed without done", {StreamEvent::Text(ev::Content, "a")}, {"content", "done"}},
  };
  for (const auto& c : cases) {
    auto inner = std::make_shared<ScriptedBackend>(std::vector<Script>{{c.events}});
    AutoResumeBackend b(inner);
    EXPECT_EQ(b.Name(), "scripted");
    auto s = b.ExecuteStream(Context::Background(), FirstRequest());
    ASSERT_TRUE(s.ok()) << c.name;
    EXPECT_EQ(Types(Drain(s.Events)), c.want) << c.name;
    EXPECT_EQ(inner->Requests().size(), 1u) << c.name;
  }
}

// A burst larger than the output queue, read only once the wrapper is stuck
// on a full queue: every event arrives once and in order, `done` last.
TEST(AutoResume, BurstPastQueueRoomLosesNothing) {
  const size_t n = 4 * kEventQueueCapacity;
  Script run;
  for (size_t i = 0; i < n; ++i) run.events.push_back(StreamEvent::Text(ev::Content, std::to_string(i)));
  run.events.push_back(StreamEvent::Of(ev::Done));
  auto inner = std::make_shared<ScriptedBackend>(std::vector<Script>{run});
  AutoResumeBackend b(inner);
  auto s = b.ExecuteStream(Context::Background(), FirstRequest());
  ASSERT_TRUE(s.ok());
  // Waits up to about two seconds, in 1 ms steps, for the output queue to fill. The assertion
  // after the loop makes sure the wrapper really met a full queue before reading starts.
  for (int i = 0; i < 2000 && s.Events->Size() < s.Events->Capacity(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(s.Events->Size(), s.Events->Capacity());
  auto evs = Drain(s.Events);
  ASSERT_EQ(evs.size(), n + 1);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(evs[i].Content, std::to_string(i));
  EXPECT_EQ(evs.back().Type, ev::Done);
}

TEST(AutoResume, SwitchesAtFinishedPlanExit) {
  // The first run holds after its finished plan exit, so the last three events are sent only once
  // the wrapper has cancelled it.
  Script first{{StreamEvent::Text(ev::Content, "plan text"), Tool("ExitPlanMode", false),
                StreamEvent::Text(ev::SessionCapture, "captured-session"), Tool("ExitPlanMode", true)},
               true,
               {Raw("first raw"), StreamEvent::Text(ev::Content, "late"), StreamEvent::Of(ev::Done)}};
  Script second{{StreamEvent::Text(ev::Content, "implementing"), Raw("second raw"), StreamEvent::Of(ev::Done),
                 StreamEvent::Text(ev::Content, "after second done")}};
  auto inner = std::make_shared<ScriptedBackend>(std::vector<Script>{first, second});
  AutoResumeBackend b(inner);
  auto s = b.ExecuteStream(Context::Background(), FirstRequest());
  ASSERT_TRUE(s.ok());
  auto evs = Drain(s.Events);
  // Of the three events sent after the cancel only the raw output survives, placed after
  // resume_split; the late text and the first done are dropped. The raw output of the second run
  // is dropped too, so the reader sees one raw_output and one done.
  EXPECT_EQ(Types(evs), (std::vector<std::string>{"content", "tool_use", "session_capture", "tool_use", "resume_split",
                                                  "raw_output", "content", "done"}));
  EXPECT_FALSE(evs[1].Tool->Done);
  EXPECT_TRUE(evs[3].Tool->Done);
  EXPECT_EQ(evs[5].RawOutput, "first raw");
  EXPECT_EQ(evs[6].Content, "implementing");

  auto reqs = inner->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Starting from the original request and changing only what should differ also checks that the
  // rest, such as model, work directory and thinking effort, is carried over.
  ChatRequest want = FirstRequest();
  want.Prompt = "continue";
  want.Resume = true;
  want.SessionID = "captured-session";  // the session the first run really used
  want.Mode.clear();
  want.HasAttachments = false;
  want.ForkContext.clear();  // already part of the resumed session
  EXPECT_EQ(reqs[1], want);
}

TEST(AutoResume, ResumeSessionSources) {
  struct Case {
    const char* name;
    std::vector<StreamEvent> before;
    std::string requestSession;
    std::string wantSession;  // empty: no second run
  };
  StreamEvent meta = StreamEvent::Of(ev::Metadata);
  meta.Meta = Metadata{};
  meta.Meta->SessionID = "from-metadata";
  const Case cases[] = {
      {"request id when nothing captured", {}, "req-id", "req-id"},
      {"metadata id", {meta}, "req-id", "from-metadata"},
      {"no id at all: no resume with an empty value", {}, "", ""},
  };
  for (const auto& c : cases) {
    Script first{c.before, true, {}};
    // The trigger goes last, so an id in the earlier events has been seen by the time the switch
    // happens.
    first.events.push_back(Tool("ExitPlanMode", true));
    Script second{{StreamEvent::Of(ev::Done)}};
    auto inner = std::make_shared<ScriptedBackend>(std::vector<Script>{first, second});
    AutoResumeBackend b(inner);
    ChatRequest r = FirstRequest();
    r.SessionID = c.requestSession;
    auto s = b.ExecuteStream(Context::Background(), r);
    ASSERT_TRUE(s.ok()) << c.name;
    auto evs = Drain(s.Events);
    // These counts hold even with no session id: resume_split is still sent and the stream still
    // ends with one done, though no second run is started.
    EXPECT_EQ(Count(evs, ev::Done), 1u) << c.name;
    EXPECT_EQ(Count(evs, ev::ResumeSplit), 1u) << c.name;
    auto reqs = inner->Requests();
    if (c.wantSession.empty()) {
      EXPECT_EQ(reqs.size(), 1u) << c.name;
    } else {
      ASSERT_EQ(reqs.size(), 2u) << c.name;
      EXPECT_EQ(reqs[1].SessionID, c.wantSession) << c.name;
    }
  }
}

// The caller already has its stream when the second start fails, so the failure cannot be
// returned; the stream keeps the first run's raw output and ends with done.
TEST(AutoResume, SecondStartFailureEndsWithDone) {
  Script first{{Tool("ExitPlanMode", true)}, true, {Raw("r1")}};
  Script second;
  second.failStart = true;
  auto inner = std::make_shared<ScriptedBackend>(std::vector<Script>{first, second});
  AutoResumeBackend b(inner);
  auto s = b.ExecuteStream(Context::Background(), FirstRequest());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(Types(Drain(s.Events)), (std::vector<std::string>{"tool_use", "resume_split", "raw_output", "done"}));
}

TEST(AutoResume, FirstStartFailureIsReturned) {
  Script first;
  first.failStart = true;
  auto inner = std::make_shared<ScriptedBackend>(std::vector<Script>{first});
  AutoResumeBackend b(inner);
  auto s = b.ExecuteStream(Context::Background(), FirstRequest());
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.Error, "cannot start");
}

TEST(AutoResume, OuterCancelClosesWithoutDone) {
  // The cancel is tried on both sides of the switch, during the first run and during the second.
  for (bool afterSwitch : {false, true}) {
    std::vector<Script> runs;
    if (afterSwitch) {
      runs.push_back(Script{{Tool("ExitPlanMode", true)}, true, {}});
      runs.push_back(Script{{StreamEvent::Text(ev::Content, "second")}, true, {StreamEvent::Of(ev::Done)}});
    } else {
      StreamEvent raw = StreamEvent::Of(ev::RawOutput);
      raw.RawOutput = "line 1";
      // The script sends done after the cancel, and the reader must not see it: a cancelled stream
      // closes without done.
      runs.push_back(Script{{StreamEvent::Text(ev::Content, "first")}, true, {raw, StreamEvent::Of(ev::Done)}});
    }
    auto inner = std::make_shared<ScriptedBackend>(runs);
    AutoResumeBackend b(inner);
    auto ctx = Context::WithCancel(Context::Background());
    auto s = b.ExecuteStream(ctx, FirstRequest());
    ASSERT_TRUE(s.ok());
    // Read up to the content of the run that hangs, then cancel.
    std::vector<StreamEvent> evs;
    // Content comes only from the run that hangs, so seeing it proves that run has started. After
    // a switch this means the second run, as the first sends no content.
    for (;;) {
      StreamEvent e;
      ASSERT_EQ(s.Events->PopFor(e, std::chrono::seconds(60)), PopResult::Ok);
      evs.push_back(e);
      if (e.Type == ev::Content) break;
    }
    ctx->Cancel();
    auto rest = Drain(s.Events);
    EXPECT_EQ(Count(rest, ev::Done), 0u) << afterSwitch;
    // The raw output the killed first run sends as it stops is kept.
    if (!afterSwitch) {
      ASSERT_EQ(Count(rest, ev::RawOutput), 1u);
      EXPECT_EQ(rest.back().RawOutput, "line 1");
    }
  }
}

}  // namespace
}  // namespace fl::ai
