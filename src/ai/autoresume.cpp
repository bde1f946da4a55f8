#include "ai/autoresume.h"

#include "core/workers.h"
#include "log/log.h"

namespace fl::ai {

namespace {

// Waits for room, like the output parsers behind the wrapper: everything the
// inner run sends ends up in the stored answer, and a consumer that falls
// behind holds back the agent's pipe instead of losing its output (`done`
// included). Only the end of the turn's context gives up the send, and then
// nobody reads the queue any more.
void forwardEvent(EventQueue& out, StreamEvent e, const ContextPtr& ctx) { out.Push(std::move(e), ctx); }

// A run the caller cancelled still hands on the raw output its inner run
// sends as it stops (taken is the event popped as the cancel was seen), so
// the cut-short answer keeps it; nothing else is forwarded. The turn's
// context has ended, so the wait for the inner run's end and for room in
// the outer queue share one bound of their own.
void forwardLastRawOutput(EventQueue& in, EventQueue& out, StreamEvent taken) {
  const auto limit = std::chrono::seconds(2);
  auto until = Clock::now() + limit;
  ContextPtr bound = Context::WithTimeout(Context::Background(), limit);
  if (taken.Type == ev::RawOutput) (void)out.Push(std::move(taken), bound);
  StreamEvent e;
  while (in.PopUntil(e, until) == PopResult::Ok)
    if (e.Type == ev::RawOutput) (void)out.Push(std::move(e), bound);
}

enum class Next { Event, Closed, OuterDone };

// The end of the outer context wins over a waiting event: a run cancelled
// by the caller ends without forwarding what its inner run sent on the way
// out (its `done` included).
Next nextEvent(EventQueue& in, const ContextPtr& outer, StreamEvent& e) {
  for (;;) {
    e = StreamEvent{};  // an OuterDone carries the event taken with it, if any
    if (outer->Done()) return Next::OuterDone;
    switch (in.PopUntil(e, kNoDeadline, outer)) {
      case PopResult::Ok:
        if (outer->Done()) return Next::OuterDone;
        return Next::Event;
      case PopResult::Closed: return Next::Closed;
      case PopResult::Cancelled: return Next::OuterDone;
      case PopResult::Timeout: continue;
    }
  }
}

struct Turn {
  AIBackendPtr inner;
  ContextPtr outer;
  ContextPtr first;
  ChatRequest req;
  EventQueuePtr out;
  EventQueuePtr firstEvents;
};

void merge(Turn& t) {
  EventQueue& out = *t.out;
  std::string capturedSession;
  StreamEvent e;

  // Phase 1: pass the first run through until the finished ExitPlanMode.
  bool switchNow = false;
  while (!switchNow) {
    switch (nextEvent(*t.firstEvents, t.outer, e)) {
      case Next::OuterDone: return forwardLastRawOutput(*t.firstEvents, out, std::move(e));
      case Next::Closed: forwardEvent(out, StreamEvent::Of(ev::Done), t.outer); return;
      case Next::Event: break;
    }
    if (e.Type == ev::ToolUse && e.Tool && e.Tool->Name == "ExitPlanMode" && e.Tool->Done) {
      switchNow = true;
      break;
    }
    if (e.Type == ev::Done) {
      forwardEvent(out, std::move(e), t.outer);
      return;
    }
    if (e.Type == ev::SessionCapture && !e.Content.empty()) capturedSession = e.Content;
    if (e.Type == ev::Metadata && e.Meta && !e.Meta->SessionID.empty()) capturedSession = e.Meta->SessionID;
    forwardEvent(out, std::move(e), t.outer);
  }

  log::Info("ExitPlanMode detected, cancelling CLI to auto-resume", {{"session", t.req.SessionID}});
  forwardEvent(out, std::move(e), t.outer);
  forwardEvent(out, StreamEvent::Of(ev::ResumeSplit), t.outer);
  t.first->Cancel();

  // Drain the first run: only its raw output (sent once more as it stops)
  // is kept; its `done` and anything else are dropped.
  for (bool draining = true; draining;) {
    switch (nextEvent(*t.firstEvents, t.outer, e)) {
      case Next::OuterDone: return;
      case Next::Closed: draining = false; break;
      case Next::Event:
        if (e.Type == ev::RawOutput) forwardEvent(out, std::move(e), t.outer);
        else if (e.Type == ev::SessionCapture && !e.Content.empty()) capturedSession = e.Content;
        break;
    }
  }

  ContextPtr second = Context::WithCancel(t.outer);
  struct CancelOnExit {
    ContextPtr c;
    ~CancelOnExit() { c->Cancel(); }
  } cancelSecond{second};

  // Continue the conversation the first run actually used: the id the agent
  // reported, else the one the turn asked for. Without any id a resume would
  // start the agent with an empty session argument, so the turn ends here.
  std::string resumeID = !capturedSession.empty() ? capturedSession : t.req.SessionID;
  if (resumeID.empty()) {
    log::Warn("auto-resume: no agent session id to resume, ending turn", {{"agent", t.req.AgentID}});
    forwardEvent(out, StreamEvent::Of(ev::Done), t.outer);
    return;
  }

  ChatRequest next;
  next.Prompt = "continue";
  next.Resume = true;
  next.SessionID = resumeID;
  next.WorkDir = t.req.WorkDir;
  next.SystemPrompt = t.req.SystemPrompt;
  next.Model = t.req.Model;
  next.Command = t.req.Command;
  next.AgentID = t.req.AgentID;
  next.ThinkingEffort = t.req.ThinkingEffort;
  next.ScheduledExecution = t.req.ScheduledExecution;
  next.AssistantMessageCount = t.req.AssistantMessageCount;
  // The resumed session already holds the fork transcript; sending it again
  // would put it in front of "continue".
  next.ForkContext.clear();

  log::Info("auto-resume: starting phase 2 (resume with 'continue')",
            {{"session", resumeID}, {"agent", t.req.AgentID}});
  StreamStart started = t.inner->ExecuteStream(second, next);
  if (!started.ok()) {
    log::Error("failed to start resume stream after ExitPlanMode", {{"session", resumeID}, {"err", started.Error}});
    forwardEvent(out, StreamEvent::Of(ev::Done), t.outer);
    return;
  }

  // Phase 2: the continuation without its raw output; one `done` at the end.
  for (;;) {
    switch (nextEvent(*started.Events, t.outer, e)) {
      case Next::OuterDone: return;
      case Next::Closed: forwardEvent(out, StreamEvent::Of(ev::Done), t.outer); return;
      case Next::Event: break;
    }
    if (e.Type == ev::RawOutput) continue;
    if (e.Type == ev::Done) {
      forwardEvent(out, std::move(e), t.outer);
      return;
    }
    forwardEvent(out, std::move(e), t.outer);
  }
}

}  // namespace

StreamStart AutoResumeBackend::ExecuteStream(const ContextPtr& ctxIn, const ChatRequest& req) {
  auto t = std::make_shared<Turn>();
  t->inner = inner_;
  t->outer = ctxIn ? ctxIn : Context::Background();
  t->first = Context::WithCancel(t->outer);
  t->req = req;
  t->out = NewEventQueue();
  StreamStart first = inner_->ExecuteStream(t->first, req);
  if (!first.ok()) {
    t->first->Cancel();
    t->out->Close();
    return first;
  }
  t->firstEvents = first.Events;
  EventQueuePtr out = t->out;
  SpawnDetached("auto-resume merger", [t] {
    RunGuarded("auto-resume merger", [&] { merge(*t); });
    t->out->Close();
  });
  return StreamStart{out, {}};
}

}  // namespace fl::ai
