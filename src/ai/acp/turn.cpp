// One prompt on a started connection: the configuration changes the user
// picked, then session/prompt, with the agent's updates routed to the turn's
// queue while it runs.
#include "ai/acp/client.h"
#include "ai/acp/conn.h"
#include "ai/acp/rpc.h"
#include "log/log.h"

#include <atomic>

namespace fl::ai::acp {

namespace {
Clock::duration since(Clock::time_point t) { return Clock::now() - t; }
}  // namespace

bool ACPConn::waitSlotFreeLocked(std::unique_lock<std::mutex>& lk, const ContextPtr& ctx, Clock::duration limit) {
  auto until = Clock::now() + limit;
  while (slotBusy_) {
    if ((ctx && ctx->Done()) || Clock::now() >= until) return false;
    // Short slices: the caller's cancel is noticed without a wake-up hook.
    slotCv_.wait_for(lk, std::chrono::milliseconds(20));
  }
  return true;
}

bool ACPConn::acquirePromptSlot(const ContextPtr& ctx, Clock::duration limit) {
  std::unique_lock lk(slotMu_);
  if (!waitSlotFreeLocked(lk, ctx, limit) || (ctx && ctx->Done())) return false;
  slotBusy_ = true;
  return true;
}

void ACPConn::releasePromptSlot() {
  {
    std::lock_guard lk(slotMu_);
    slotBusy_ = false;
  }
  slotCv_.notify_all();
}

bool ACPConn::WaitPromptIdle(const ContextPtr& ctx, Clock::duration limit) {
  std::unique_lock lk(slotMu_);
  return waitSlotFreeLocked(lk, ctx, limit);
}

void ACPConn::MarkDead() {
  std::lock_guard lk(mu_);
  alive_ = false;
}

Err ACPConn::setConfigOptionWithCrashCheck(const ContextPtr& ctx, const std::string& sid, const std::string& id,
                                           const std::string& value, const std::string& label) {
  if (!shouldSetConfig(id, value)) {
    log::Debug("acp conn: set_config_option skipped (unchanged)", {{"config_id", id}, {"value", value}});
    return {};
  }
  log::Info("acp conn: set_config_option starting", {{"config_id", id}, {"label", label}, {"value", value}});
  auto t0 = Clock::now();
  setSessionConfigOption(ctx, sid, id, value);
  log::Info("acp conn: set_config_option done", {{"config_id", id}, {"label", label}, {"value", value}, {"elapsed", since(t0)}});
  if (!IsAlive()) {
    crashDiagnostics d = collectCrashDiagnostics();
    log::Error("acp conn: set_config_option killed connection",
               {{"config_id", id}, {"value", value}, {"fernlathe_sid", fernlatheSID_}, {"diagnostics", d.String()}});
    Err e;
    e.ConfigKilled = true;
    e.ConfigID = id;
    e.ConfigValue = value;
    e.Msg = "acp: set_config_option(" + id + ") killed connection" + (value.empty() ? "" : " (value=" + value + ")") +
            d.String();
    return e;
  }
  markConfigSet(id, value);
  if (IsConfigUnsupported(id)) return {};
  // An applied change is the session's current value from now on: a later
  // respawn re-applies it and the chat shows it as current.
  if (id == "mode") UpdateCachedCurrentMode(value);
  else if (id == "model") UpdateCachedCurrentModel(value);
  else if (id == "thinkingEffort") UpdateCachedCurrentThinkingEffort(value);
  return {};
}

Err ACPConn::Prompt(const ContextPtr& ctxIn, const json& blocks, const EventQueuePtr& q, const ChatRequest& req) {
  ContextPtr ctx = ctxIn ? ctxIn : Context::Background();
  auto total = Clock::now();
  // Counted from the first step, so the idle sweep never closes a record
  // whose turn is in flight, however long the agent works.
  struct Busy {
    std::atomic<int>& n;
    explicit Busy(std::atomic<int>& c) : n(c) { ++n; }
    ~Busy() { --n; }
  } busy{promptsRunning_};
  struct PerfLog {
    Clock::time_point t;
    ~PerfLog() { log::Info("acp perf: Prompt.total", {{"elapsed", Clock::now() - t}}); }
  } perf{total};

  std::shared_ptr<RpcPeer> peer;
  std::shared_ptr<FernLatheACPClient> client;
  std::string sid;
  {
    std::lock_guard lk(mu_);
    cachedPlan_.reset();
  }
  {
    std::lock_guard lk(mu_);
    if (child_) {
      peer = child_->peer;
      client = child_->client;
    }
    sid = acpSID_;
    lastUsed_ = Clock::now();
  }
  if (!peer || sid.empty()) return Err::Of("acp: connection not initialized");

  if (!acquirePromptSlot(ctx, Timing().PreviousPromptWait)) {
    if (ctx->Done()) {
      Err c;
      c.Cancelled = true;
      c.Msg = ctx->Reason();
      return c;
    }
    return Err::Of("acp: the previous prompt of this session has not ended");
  }
  // Released after the route is gone (members end in reverse order).
  struct Slot {
    ACPConn* c;
    ~Slot() { c->releasePromptSlot(); }
  } slot{this};

  if (client) {
    log::Info("acp conn: RegisterSession starting", {{"acp_sid", sid}});
    client->RegisterSession(sid, q, ctx);
  }
  struct Route {
    std::shared_ptr<FernLatheACPClient> c;
    std::string sid;
    EventQueuePtr q;
    ~Route() {
      if (c) c->UnregisterSession(sid, q);
    }
  } route{client, sid, q};

  const std::tuple<const char*, std::string, const char*> steps[] = {
      {"model", req.Model, "model"}, {"thinkingEffort", req.ThinkingEffort, "thinking_effort"}, {"mode", req.Mode, "mode"}};
  for (const auto& [id, value, label] : steps) {
    if (value.empty()) continue;
    if (std::string_view(id) == "model" && !ModelOffered(value)) {
      log::Info("acp conn: model not offered by the agent, not sent",
                {{"model", value}, {"fernlathe_sid", fernlatheSID_}, {"acp_sid", sid}});
      continue;
    }
    if (Err e = setConfigOptionWithCrashCheck(ctx, sid, id, value, label)) return e;
  }

  ContextPtr promptCtx = Context::WithCancel(ctx);
  {
    std::lock_guard lk(mu_);
    promptCancel_ = promptCtx;
  }
  struct ClearCancel {
    ACPConn* c;
    ContextPtr p;
    ~ClearCancel() {
      {
        std::lock_guard lk(c->mu_);
        if (c->promptCancel_ == p) c->promptCancel_.reset();
      }
      p->Cancel("prompt finished");
    }
  } clearCancel{this, promptCtx};

  if (ctx->Done()) {
    // Cancelled before the prompt went out: the agent has nothing to stop.
    Err c;
    c.Cancelled = true;
    c.Msg = ctx->Reason();
    return c;
  }
  log::Info("acp conn: conn.Prompt starting", {{"acp_sid", sid}});
  auto t0 = Clock::now();
  // A cancelled turn tells the agent (session/cancel) and gives it a moment
  // to answer the prompt; an agent that does keeps its connection.
  RpcPeer::CancelPlan plan;
  plan.grace = Timing().CancelGrace;
  plan.onCancel = [&] {
    if (!ctx->Done()) return;  // ended by the agent's death, not by the user
    log::Info("acp conn: turn cancelled, sending session/cancel", {{"fernlathe_sid", fernlatheSID_}, {"acp_sid", sid}});
    peer->Notify("session/cancel", json{{"sessionId", sid}}, Context::WithTimeout(Context::Background(), plan.grace));
  };
  Err e = peer->Call(promptCtx, "session/prompt", json{{"sessionId", sid}, {"prompt", blocks}}, nullptr, &plan);
  log::Info("acp conn: conn.Prompt done", {{"elapsed", since(t0)}, {"error", e.Msg}});
  if (ctx->Done()) {
    // The agent answered (its "cancelled" stop, or an error) and is still
    // there: the connection stays usable. No answer within the grace: the
    // agent is taken as stuck and restarted by the next turn.
    bool answered = !e || (e.Rpc && !isACPPeerDisconnected(e));
    bool keep = answered && IsAlive();
    log::Info("acp conn: prompt cancelled", {{"fernlathe_sid", fernlatheSID_}, {"agent_answered", answered}});
    if (!keep) {
      // Only the process this prompt ran on: a newer one may already serve
      // the next turn.
      std::lock_guard lk(mu_);
      if (child_ && child_->peer == peer) alive_ = false;
    }
    Err c;
    c.Cancelled = true;
    c.Msg = ctx->Reason();
    return c;
  }
  if (!e) return {};
  if (IsAlive()) {
    log::Warn("acp conn: prompt failed but agent still alive", {{"fernlathe_sid", fernlatheSID_}, {"error", e.Msg}});
    return e.Wrap("acp: prompt: ");
  }
  crashDiagnostics d = collectCrashDiagnostics();
  {
    std::lock_guard lk(mu_);
    alive_ = false;
  }
  log::Error("acp conn: prompt failed (peer disconnected)",
             {{"fernlathe_sid", fernlatheSID_}, {"exit_code", d.ExitCode}, {"signal", d.Signal}, {"ppid", d.ParentPID},
              {"rss_mb", d.VMRSSKB / 1024}, {"fds", d.FDCount}, {"stderr_tail", d.StderrTail}});
  // The death watcher may have ended the prompt before the connection was
  // seen as gone: that is a lost agent, not a user's cancel.
  Err out = e.Wrap("acp: prompt: ", d.String());
  if (!out.Rpc && !isPeerDisconnectMsg(out.Msg)) {
    out.Rpc = RpcError{rpccode::InternalError, "Internal error", json{{"error", "peer disconnected"}}};
  }
  return out;
}

}  // namespace fl::ai::acp
