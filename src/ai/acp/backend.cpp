#include "ai/acp/backend.h"

#include "ai/capabilities.h"
#include "ai/plugins.h"
#include "ai/tools.h"
#include "core/workers.h"
#include "log/log.h"

namespace fl::ai::acp {

namespace {
Clock::duration since(Clock::time_point t) { return Clock::now() - t; }

StreamEvent errorEvent(std::string text, std::string_view why = reason::BackendExit) {
  StreamEvent e = StreamEvent::Of(ev::Error);
  e.Error = std::move(text);
  e.Reason = std::string(why);
  return e;
}

// The prompt's failure as the user reads it: "acp: prompt: " once.
std::string promptErrText(const Err& e) { return "acp: prompt: " + agentErrorText(e); }
}  // namespace

BackendResult NewACPBackend(const model::Agent& agent, ACPConnManager& pool) {
  if (agent.AcpCommand.empty())
    return fl::Err("acp backend: agent \"" + agent.ID + "\" does not support acp-stdio transport (no acp_command)");
  return AIBackendPtr(std::make_shared<ACPBackend>(agent, pool));
}

ACPBackendConstructor ACPBackendsOn(ACPConnManager& pool) {
  return [p = &pool](const model::Agent& agent) -> BackendResult { return NewACPBackend(agent, *p); };
}

StreamStart ACPBackend::ExecuteStream(const ContextPtr& ctxIn, const ChatRequest& req) {
  ContextPtr ctx = ctxIn ? ctxIn : Context::Background();
  EventQueuePtr q = NewEventQueue();
  // The worker ends when the turn does; it owns a copy of the backend's
  // fields so the backend object may go away first.
  auto self = std::make_shared<ACPBackend>(agent_, *pool_);
  SpawnDetached("acp turn", [self, ctx, req, q] {
    // Whatever escapes the turn (an agent answer of an unexpected shape,
    // say) still ends it: the consumer sees an error, never a silent stop.
    try {
      self->run(ctx, req, q);
    } catch (const std::exception& e) {
      log::Error("acp: turn failed unexpectedly", {{"session_id", req.SessionID}, {"error", e.what()}});
      forwardACPEvent(q, errorEvent(std::string("acp: internal error: ") + e.what()), ctx);
      q->Close();
    } catch (...) {
      log::Error("acp: turn failed unexpectedly", {{"session_id", req.SessionID}});
      forwardACPEvent(q, errorEvent("acp: internal error"), ctx);
      q->Close();
    }
  });
  return StreamStart{q, ""};
}

json ACPBackend::buildPromptBlocks(const ChatRequest& req) const {
  ChatRequest r = req;
  r.Prompt = req.ForkContext + req.Prompt;
  std::string text = InjectSystemPrompt(r);
  return json::array({json{{"type", "text"}, {"text", text}}});
}

void ACPBackend::emitSessionAndCacheState(const ACPConnPtr& conn, bool isNew, const EventQueuePtr& q,
                                          const ContextPtr& turn) const {
  if (isNew) {
    forwardACPEvent(q, StreamEvent::Text(ev::SessionCapture, conn->AcpSID()), turn);
    conn->CacheNewSessionState();
  } else {
    conn->MergeResumedSessionState();
  }
  // Each state event goes out when it differs from what the previous turn
  // opened with; the chat stream replays the rest to a client on connect.
  conn->EmitSessionStateEvents(q, turn);
  if (auto cs = conn->caps().GetConfigState(conn->AgentID())) {
    log::Debug("acp: re-emitting cached config_update");
    StreamEvent e = StreamEvent::Of(ev::ConfigUpdate);
    e.Config = *cs;
    conn->emitOpeningState(q, turn, std::move(e), json(*cs).dump());
  }
  conn->EmitCommandsUpdate(q, turn);
  if (auto plan = conn->GetCachedPlanState()) {
    StreamEvent e = StreamEvent::Of(ev::PlanUpdate);
    e.Plan = *plan;
    conn->emitOpeningState(q, turn, std::move(e), json(*plan).dump());
  }
}

void ACPBackend::run(ContextPtr ctx, ChatRequest req, EventQueuePtr q) {
  auto total = Clock::now();
  auto finish = [&](std::optional<StreamEvent> last) {
    if (last) forwardACPEvent(q, std::move(*last), ctx);
    log::Info("acp perf: ExecuteStream.step4_done", {{"total_elapsed", since(total)}});
    q->Close();
  };
  // A turn started right after a cancel waits for the agent to answer the
  // cancelled prompt first; an agent that does not answer in time is
  // restarted rather than handed a second prompt of the same session.
  if (auto prev = pool().GetConn(req.SessionID); prev && !prev->WaitPromptIdle(ctx, Clock::duration::zero())) {
    log::Info("acp: waiting for the previous prompt of the session to end", {{"session_id", req.SessionID}});
    if (!prev->WaitPromptIdle(ctx, Timing().PreviousPromptWait) && !ctx->Done()) {
      log::Warn("acp: previous prompt did not end, restarting the agent", {{"session_id", req.SessionID}});
      prev->MarkDead();
    }
  }
  auto t0 = Clock::now();
  auto res = pool().GetOrCreateConn(ctx, agent_, req.SessionID, req.WorkDir);
  log::Info("acp: GetOrCreateConn done", {{"agent_id", agent_.ID}, {"is_new", res.IsNew}, {"elapsed", since(t0)},
                                          {"error", res.Error.Msg}});
  if (res.Error) {
    if (ctx->Done()) {
      // Cancelled while the agent was still starting: a cancelled turn, not
      // a failure (the half-started agent was stopped).
      log::Info("acp: turn cancelled while connecting", {{"session_id", req.SessionID}, {"error", res.Error.Msg}});
      return finish(StreamEvent::Of(ev::Done));
    }
    log::Error("acp: connection failed", {{"agent_id", agent_.ID}, {"error", res.Error.Msg}});
    // A login the agent needs is the user's to give: said as it is.
    if (res.Error.AuthRequired) return finish(errorEvent(res.Error.Msg, reason::RequestFailed));
    return finish(errorEvent("acp: connection: " + res.Error.Msg));
  }
  ACPConnPtr conn = res.Conn;
  conn->SetAutoApprove(pool().SessionAutoApproves(req.SessionID));
  if (!req.Mode.empty()) {
    conn->UpdateCachedCurrentMode(req.Mode);
    conn->PreApplyConfigCurrentID("mode", req.Mode);
  }
  if (!req.ThinkingEffort.empty()) {
    conn->UpdateCachedCurrentThinkingEffort(req.ThinkingEffort);
    conn->PreApplyConfigCurrentID("thinkingEffort", req.ThinkingEffort);
  }
  log::Info("acp perf: ExecuteStream.step2_emitSession_start", {{"is_new", res.IsNew}, {"after_GetOrCreateConn", since(total)}});
  emitSessionAndCacheState(conn, res.IsNew, q, ctx);
  log::Info("acp perf: ExecuteStream.step3_Prompt_start", {{"after_emitSession", since(total)}});
  Err err = conn->Prompt(ctx, buildPromptBlocks(req), q, req);
  if (!err) return finish(StreamEvent::Of(ev::Done));
  if (ctx->Done()) {
    log::Info("acp: prompt cancelled", {{"session_id", req.SessionID}});
    return finish(StreamEvent::Of(ev::Done));
  }
  if (!isACPPeerDisconnected(err) && !err.ConfigKilled) {
    // The agent refused or failed the prompt (a model it cannot reach, a
    // provider error): the turn failed, in the agent's own words.
    log::Warn("acp: prompt failed", {{"session_id", req.SessionID}, {"error", err.Msg}});
    return finish(errorEvent(promptErrText(err), reason::RequestFailed));
  }

  log::Warn("acp: connection lost during prompt, retrying after respawn", {{"error", err.Msg}});
  if (err.ConfigKilled) {
    if (err.ConfigID == "model") {
      log::Warn("acp: skipping model config on retry (caused previous crash)", {{"model", req.Model}});
      req.Model.clear();
    } else if (err.ConfigID == "thinkingEffort") {
      log::Warn("acp: skipping thinking_effort config on retry (caused previous crash)", {{"thinking_effort", req.ThinkingEffort}});
      req.ThinkingEffort.clear();
    } else if (err.ConfigID == "mode") {
      log::Warn("acp: skipping mode config on retry (caused previous crash)", {{"mode", req.Mode}});
      req.Mode.clear();
    }
  }
  auto retry = pool().GetOrCreateConn(ctx, agent_, req.SessionID, req.WorkDir);
  if (retry.Error && ctx->Done()) {
    log::Info("acp: prompt cancelled after retry", {{"session_id", req.SessionID}});
    return finish(StreamEvent::Of(ev::Done));
  }
  if (retry.Error)
    return finish(errorEvent(promptErrText(err) + " (retry respawn failed: " + retry.Error.Msg + ")"));
  conn = retry.Conn;
  emitSessionAndCacheState(conn, retry.IsNew, q, ctx);
  conn->SetAutoApprove(pool().SessionAutoApproves(req.SessionID));
  Err err2 = conn->Prompt(ctx, buildPromptBlocks(req), q, req);
  if (!err2) return finish(StreamEvent::Of(ev::Done));
  if (ctx->Done()) {
    log::Info("acp: prompt cancelled after retry", {{"session_id", req.SessionID}});
    return finish(StreamEvent::Of(ev::Done));
  }
  log::Error("acp: retry also failed after respawn", {{"original_error", err.Msg}, {"retry_error", err2.Msg}});
  finish(errorEvent(promptErrText(err) + " (retry also failed: " + agentErrorText(err2) + ")"));
}

}  // namespace fl::ai::acp
