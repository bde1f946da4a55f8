#include "chat/service.h"

#include <malloc.h>
#include <pthread.h>

#include <fmt/format.h>

#include "core/workers.h"
#include "log/log.h"
#include "model/agent.h"
#include "db/chat_store.h"

namespace fl::chat {

using ai::StreamEvent;
namespace ev = ai::ev;

ChatService::ChatService(ChatServiceDeps deps) : deps_(std::move(deps)) {
  if (deps_.DB) {
    flusher_ = std::make_unique<AnswerFlusher>(*deps_.DB);
    unsaved_ = std::make_unique<UnsavedAnswers>(*deps_.DB);
  }
}

RequestSettings ChatService::requestSettings() const {
  return deps_.Settings ? RequestSettingsOf(*deps_.Settings) : RequestSettings{};
}

ChatService::~ChatService() { Stop(); }

bool ChatService::spawn(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  // Stop has begun joining the workers: a turn started now would have no
  // owner.
  if (stopped_) return false;
  workers_.Spawn("chat-turn", std::move(fn));
  return true;
}

void ChatService::BeginStop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  deps_.Runtime->CancelAllTurns(kServerStopping);
}

void ChatService::Stop() {
  BeginStop();
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // BeginStop cancelled every turn, and no turn starts after it.
  workers_.JoinAll();
  // Every turn has written its final answer: what is still queued is moot.
  if (flusher_) flusher_->Stop();
  if (unsaved_) unsaved_->Stop();
}

bool ChatService::stopping() {
  std::lock_guard lk(mu_);
  return stopping_ || stopped_;
}

void ChatService::sendQueueUpdate(const std::string& sessionID, std::vector<ai::QueuedMessage> queue) {
  StreamEvent e = StreamEvent::Of(ev::QueueUpdate);
  e.QueueEvent = ai::QueueEventData{};
  e.QueueEvent->Queue = std::move(queue);
  deps_.Runtime->SendSessionEvent(sessionID, std::move(e));
}

void ChatService::runLeftovers(const SendInput& in) {
  SessionRuntime& rt = *deps_.Runtime;
  if (rt.Queue().Get(in.SessionID).empty() || stopping()) return;
  // A running turn drains the queue itself.
  TurnPtr turn = rt.TryStartTurn(in.SessionID, nullptr);
  if (!turn) return;
  auto next = rt.Queue().Dequeue(in.SessionID);
  if (!next || !spawn([this, turn, in, first = std::move(next)]() mutable { worker(turn, std::move(in), first); }))
    rt.FinishTurn(turn);
}

SendOutcome ChatService::Send(SendInput in) {
  SessionRuntime& rt = *deps_.Runtime;
  if (stopping()) return SendOutcome{SendOutcome::StoreFailed, {}};
  TurnPtr turn = rt.TryStartTurn(in.SessionID, nullptr);
  if (!turn) {
    ai::QueuedMessage m{in.Message, in.FilePaths, in.Files, NowRFC3339Local()};
    auto q = rt.Queue().Enqueue(in.SessionID, std::move(m));
    if (!q) return SendOutcome{SendOutcome::QueueFull, {}};
    sendQueueUpdate(in.SessionID, *q);
    // The turn may have ended between the running test and the append; then
    // nothing would take the message, so it starts a turn of its own.
    runLeftovers(in);
    return SendOutcome{SendOutcome::Queued, *q};
  }
  if (!rt.Queue().Get(in.SessionID).empty()) {
    // Messages queued while the previous turn was ending are still waiting
    // (its worker has not yet started them): this one goes behind them, and
    // the turn starts with the oldest, so messages are stored and answered
    // in the order they came.
    ai::QueuedMessage m{in.Message, in.FilePaths, in.Files, NowRFC3339Local()};
    auto q = rt.Queue().Enqueue(in.SessionID, std::move(m));
    if (!q) {
      rt.FinishTurn(turn);
      runLeftovers(in);
      return SendOutcome{SendOutcome::QueueFull, {}};
    }
    auto first = rt.Queue().Dequeue(in.SessionID);
    std::vector<ai::QueuedMessage> rest = rt.Queue().Get(in.SessionID);
    if (first) sendQueueUpdate(in.SessionID, rest);
    if (!first || !spawn([this, turn, in, first]() mutable { worker(turn, std::move(in), first); })) {
      rt.FinishTurn(turn);
      return SendOutcome{SendOutcome::StoreFailed, {}};
    }
    return SendOutcome{SendOutcome::Queued, std::move(rest)};
  }
  if (auto saved = db::AddChatMessage(*deps_.DB, in.ProjectPath, in.Backend, in.SessionID, "user", false, in.Message, in.Files,
                                      in.L("FileMessage", nullptr));
      !saved) {
    log::Error("failed to save user message", {{"session", in.SessionID}, {"err", saved.error()}});
    rt.FinishTurn(turn);
    return SendOutcome{SendOutcome::StoreFailed, {}};
  }
  log::Info("starting AI turn worker", {{"project", in.ProjectPath}});
  if (!spawn([this, turn, in = std::move(in)]() mutable { worker(turn, std::move(in), std::nullopt); })) {
    rt.FinishTurn(turn);
    return SendOutcome{SendOutcome::StoreFailed, {}};
  }
  return SendOutcome{SendOutcome::Started, {}};
}

// Stores a queued message as the user's and announces it; the request that
// runs it.
ai::ChatRequest ChatService::takeFollowUp(const TurnPtr& turn, const SendInput& in, const ai::QueuedMessage& next) {
  SessionRuntime& rt = *deps_.Runtime;
  const std::string& sid = in.SessionID;
  log::Info("draining queued message", {{"session", sid}, {"text", next.Text}});
  auto saved = db::AddChatMessage(*deps_.DB, in.ProjectPath, in.Backend, sid, "user", false, next.Text, next.Files,
                                  in.L("FileMessage", nullptr));
  if (!saved) log::Error("failed to persist drain message", {{"session", sid}, {"error", saved.error()}});
  int64_t msgID = saved.value_or(0);
  StreamEvent d = StreamEvent::Of(ev::QueueDrain);
  d.QueueEvent = ai::QueueEventData{next.Text, msgID, next.FilePaths, next.Files, rt.Queue().Get(sid)};
  turn->Live->Offer(std::move(d));
  return buildChatRequestFromQueue(*deps_.DB, sid, in.ProjectPath, in.Backend, in.Choices.AgentID, next, in.AbsProjectPath,
                                   requestSettings());
}

// A turn that ends with an error runs nothing more: its waiting follow-ups
// are dropped, and the client is told so before the turn's end.
void ChatService::dropQueue(const TurnPtr& turn) {
  SessionRuntime& rt = *deps_.Runtime;
  if (rt.Queue().Get(turn->SessionID).empty()) return;
  rt.Queue().Clear(turn->SessionID);
  StreamEvent e = StreamEvent::Of(ev::QueueUpdate);
  e.QueueEvent = ai::QueueEventData{};
  turn->Live->Offer(std::move(e));
}

namespace {
bool endsTurn(std::string_view reason) {
  return reason == ai::reason::BackendExit || reason == ai::reason::RequestFailed || reason == kAnswerNotSavedReason;
}
}  // namespace

void ChatService::worker(TurnPtr turn, SendInput in, std::optional<ai::QueuedMessage> first) {
  SessionRuntime& rt = *deps_.Runtime;
  const std::string& sid = in.SessionID;
  StreamEvent final = StreamEvent::Of(ev::Done);
  try {
    log::Info("AI turn worker started", {{"project", in.ProjectPath}});
    ai::ChatRequest req =
        first ? takeFollowUp(turn, in, *first)
              : buildChatRequest(*deps_.DB, in.Prompt, sid, in.ProjectPath, in.Backend,
                                 !in.FilePaths.empty() || !in.Files.empty(), in.Choices, in.AbsProjectPath,
                                 requestSettings());
    for (;;) {
      RunOutcome o = executeStreamRun(turn, in, req);
      if (o.CancelReason == "user") {
        // The cancel dropped the waiting follow-ups. What is queued now was
        // sent after it: runLeftovers below starts it once this turn's rows
        // are written and the session is free.
        final = StreamEvent::Of(ev::Cancelled);
        break;
      }
      // A run that could not start, whose agent process died, or whose
      // request the agent refused as a whole (a failed model call, a missing
      // login) ends the turn as failed: reporting it as done would present a
      // failure as an answer. Any other error the agent reported is a
      // warning block of that answer, and the turn goes on.
      if (!o.ErrorText.empty() && (o.Fatal || endsTurn(o.ErrorReason))) {
        dropQueue(turn);
        final = StreamEvent::Of(ev::Error);
        final.Error = o.ErrorText;
        final.Reason = o.ErrorReason;
        break;
      }
      if (o.Empty) {
        dropQueue(turn);
        final = StreamEvent::Of(ev::Error);
        final.Error = "AI returned no content";
        final.Reason = ai::reason::Empty;
        break;
      }
      if (!o.CancelReason.empty() || turn->Ctx->Done()) {
        final = StreamEvent::Of(ev::Cancelled);
        break;
      }
      auto next = rt.Queue().Dequeue(sid);
      if (!next) {
        turn->Ctx->WaitFor(deps_.FollowUpGrace);
        if (turn->Ctx->Done()) {
          final = StreamEvent::Of(ev::Cancelled);
          break;
        }
        next = rt.Queue().Dequeue(sid);
      }
      if (!next) break;
      req = takeFollowUp(turn, in, *next);
    }
  } catch (const std::exception& e) {
    log::Error("AI worker panic", {{"session", sid}, {"err", e}});
    rt.UnregisterCancel(turn);
    turn->Ctx->Cancel();
    dropQueue(turn);
    final = StreamEvent::Of(ev::Error);
    final.Reason = "panic";
    final.Error = "AI internal error, please retry";
    (void)db::FinalizeStreamingMessage(*deps_.DB, 
        in.ProjectPath, in.Backend, sid,
        "{\"blocks\":[{\"reason\":\"panic\",\"text\":\"AI internal error, please retry\",\"type\":\"error\"}]}");
  }
  // The closing event goes in before the session leaves the running set, so
  // a stream that sees the session idle finds it already queued; it uses a
  // slot kept free for it, so a full queue cannot turn a failure into done.
  turn->Live->OfferTerminal(std::move(final));
  std::string transport = db::GetSessionTransport(*deps_.DB, sid);
  if (transport.empty())
    if (auto a = model::LookupAgent(in.Choices.AgentID)) transport = a->Transport;
  if (transport == "acp-stdio" && deps_.MarkIdle) {
    log::Info("acp: marking connection idle for completed session", {{"session_id", sid}, {"agent_id", in.Choices.AgentID}});
    deps_.MarkIdle(sid);
  }
  rt.FinishTurn(turn);
  // A message queued after the last look (or after an error dropped the
  // queue), while the turn was ending, still runs.
  runLeftovers(in);
  // A turn's memory (its answer, the agent's output, the buffers of its
  // threads) is freed into the allocator's arenas, which keep it: after a
  // burst of turns the process stayed several times its idle size. Once no
  // turn runs, what the arenas hold free goes back to the system.
  if (rt.GetRunningSessionIDs().empty()) ::malloc_trim(0);
}

ChatService::RunOutcome ChatService::executeStreamRun(const TurnPtr& turn, const SendInput& in,
                                                      const ai::ChatRequest& req) {
  const std::string& sid = in.SessionID;
  std::string transport = db::GetSessionTransport(*deps_.DB, sid);
  log::Info("acp perf: executeStreamRun.start", {{"session_id", sid}, {"backend", in.Backend},
                                                 {"agent_id", in.Choices.AgentID}, {"transport", transport},
                                                 {"resume", req.Resume}});
  auto fail = [&](const std::string& key, const std::string& cause) {
    nlohmann::ordered_json data{{"Error", cause}};
    std::string text = in.L(key, &data);
    StreamEvent e = StreamEvent::Of(ev::Error);
    e.Error = text;
    if (!turn->Ctx->Done()) {
      turn->Live->Offer(e);
      if (auto saved = db::AddChatMessage(*deps_.DB, in.ProjectPath, in.Backend, sid, "assistant", false, text, {}, ""); !saved)
        log::Error("failed to save error message", {{"session", sid}, {"err", saved.error()}});
    }
    RunOutcome o;
    o.ErrorText = text;
    o.Fatal = true;
    return o;
  };
  ai::BackendResult b = deps_.NewBackend(in.Backend, in.Choices.AgentID, transport);
  if (!b.ok()) {
    log::Error("failed to create backend", {{"backend", in.Backend}, {"err", b.error()}});
    return fail("BackendCreateFailed", b.error());
  }
  if (transport == "acp-stdio" && deps_.IsACPBackend && !deps_.IsACPBackend(*b)) {
    (void)db::UpdateSessionTransport(*deps_.DB, sid, "");
  }
  ai::StreamStart st = (*b)->ExecuteStream(turn->Ctx, req);
  if (!st.ok()) {
    log::Error("failed to start stream", {{"err", st.Error}});
    return fail("StreamStartFailed", st.Error);
  }
  auto created = db::AddChatMessage(*deps_.DB, in.ProjectPath, in.Backend, sid, "assistant", true, "{\"blocks\":[]}", {}, "");
  if (!created) log::Error("failed to create streaming message", {{"session", sid}, {"err", created.error()}});
  int64_t placeholder = created.value_or(0);
  if (placeholder > 0) turn->SetAnswerID(placeholder);
  ExecutorConfig cfg;
  cfg.DB = deps_.DB;
  cfg.ProjectPath = in.ProjectPath;
  cfg.Backend = in.Backend;
  cfg.SessionID = sid;
  cfg.AgentID = in.Choices.AgentID;
  cfg.StreamingMessageID = placeholder;
  cfg.Turn = turn;
  cfg.CachedState = deps_.CachedState;
  cfg.FlushInterval = deps_.FlushInterval;
  cfg.Flusher = flusher_.get();
  cfg.Unsaved = unsaved_.get();
  SessionExecutor ex(turn->Ctx, cfg);
  RunResult r = ex.Finalize(ex.RunWithChannel(st.Events), st.Events);
  StreamEvent m = StreamEvent::Of(ev::Metadata);
  m.Meta = r.Meta;
  if (!turn->Ctx->Done()) turn->Live->Offer(std::move(m));
  log::Info("ai stream run done", {{"session", sid}, {"blocks", int64_t(r.Blocks.size())},
                                   {"cancel_reason", r.CancelReason}, {"wall_ms", r.WallMs}});
  RunOutcome o;
  if (!r.StoreError.empty()) {
    // Whatever else happened, the answer is not stored: the turn ends with
    // that, never as done or as a plain cancel.
    o.ErrorText = fmt::format(fmt::runtime(kAnswerNotSavedText), r.StoreError);
    o.ErrorReason = kAnswerNotSavedReason;
  } else if (r.CancelReason == "user") {
    o.CancelReason = "user";
  } else if (turn->Ctx->Done()) {
    o.CancelReason = "cancel";
  } else {
    o.Empty = r.Empty;
    o.ErrorText = r.ErrorText;
    o.ErrorReason = r.ErrorReason;
  }
  return o;
}

}  // namespace fl::chat
