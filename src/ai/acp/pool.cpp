/*
 * Keeps agent connections in a map by key and hands them out as shared pointers, so a record taken
 * from the map stays valid while a caller still uses it. Lookups hold the pool lock briefly;
 * starting, cancelling and closing an agent happen after it is released. A background thread
 * periodically removes records that have been idle too long. Stopping sets a flag and empties the
 * map in one locked step, and the methods that start agents test that flag before inserting and
 * again after starting.
 */
#include "ai/acp/pool.h"
#include "core/named_thread.h"

#include "ai/capabilities.h"
#include "ai/acp/client.h"
#include "core/workers.h"
#include "log/log.h"

namespace fl::ai::acp {

ACPConnManager::ACPConnManager(std::shared_ptr<Host> host, std::shared_ptr<AgentCapabilityRegistry> caps)
    : host_(std::move(host)),
      caps_(caps ? std::move(caps) : std::make_shared<AgentCapabilityRegistry>()), stopSweep_(Context::WithCancel(Context::Background())) {
  // The thread starts in the constructor body, when every member is initialised, including
  // stopped_, which is declared after sweeper_. Cancelling stopSweep_ ends the wait early, so a
  // stop need not sit out a whole SweepPeriod.
  sweeper_ = std::thread([this] {
    RunNamed("acp-idle-sweep", [this] {
      while (!stopSweep_->WaitFor(Timing().SweepPeriod)) sweepOnce();
    });
  });
}

// The sweep thread works through a raw this pointer, so it has to be joined before the members are
// destroyed.
ACPConnManager::~ACPConnManager() { StopAll(); }

void ACPConnManager::SetSessionRunningChecker(std::function<bool(const std::string&)> fn) {
  std::lock_guard lk(mu_);
  isSessionRunning_ = std::move(fn);
}

// Calls a copy of the checker with mu_ released, so the checker may itself use the pool. With no
// checker installed, the key counts as not running.
bool ACPConnManager::isRunning(const std::string& key) {
  std::function<bool(const std::string&)> fn;
  {
    std::lock_guard lk(mu_);
    fn = isSessionRunning_;
  }
  return fn && fn(key);
}

namespace {
Err stoppedErr() { return Err::Of("acp: connection pool is stopped"); }
}  // namespace

// A record that was being started while the pool stopped is closed here:
// nothing else would stop its agent.
bool ACPConnManager::closeIfStopped(const ACPConnPtr& c) {
  {
    std::lock_guard lk(mu_);
    if (!stopped_) return false;
  }
  c->Close();
  return true;
}

// The agent argument matters only when a record is made; an existing record is used as it is.
// IsNew comes from ensureAliveWithSession, not from whether the map gained an entry. A failed
// start leaves the record in the map, so a later call tries the same one again.
ACPConnManager::ConnResult ACPConnManager::GetOrCreateConn(const ContextPtr& ctxIn, const model::Agent& agent,
                                                           const std::string& chatSID, const std::string& cwd) {
  ContextPtr ctx = ctxIn ? ctxIn : Context::Background();
  ACPConnPtr c;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return {nullptr, false, stoppedErr()};
    auto it = conns_.find(chatSID);
    if (it != conns_.end()) c = it->second;
  }
  if (!c) {
    // The stored agent session id (a database read) is fetched outside the
    // pool lock; a record made meanwhile by another caller wins.
    std::string stored = host_ ? host_->ExternalSessionID(chatSID) : "";
    auto fresh = ACPConn::newACPConn(agent, chatSID, connDeps());
    if (!stored.empty()) fresh->SetSessionMappingForTest(chatSID, stored);
    std::lock_guard lk(mu_);
    // The pool may have stopped during the unlocked read. A record inserted now would miss the
    // closing done by StopAll.
    if (stopped_) return {nullptr, false, stoppedErr()};
    // emplace keeps an entry that is already there: if two callers both built a record for one
    // session, the second drops its own and continues with the first one's.
    auto [it, inserted] = conns_.emplace(chatSID, fresh);
    c = it->second;
    if (inserted && !stored.empty())
      log::Info("acp conn: pre-populated acpSID from DB for ResumeSession", {{"fernlathe_sid", chatSID}, {"acp_sid", stored}});
  }
  // A session's agent is shared by its turns; one that a scheduled run
  // takes over (or gives back) is restarted with the mark the run needs.
  c->MatchScheduledMark();
  auto [isNew, err] = c->ensureAliveWithSession(ctx, cwd);
  // Tested before err, so a start that fails while the pool is stopping is reported as the stop.
  if (closeIfStopped(c)) return {nullptr, false, stoppedErr()};
  if (err) return {nullptr, false, err};
  return {c, isNew, {}};
}

ACPConnManager::ConnResult ACPConnManager::GetOrCreateConnForLoad(const ContextPtr& ctxIn, const model::Agent& agent,
                                                                  const std::string& chatSID,
                                                                  const std::string& acpSIDToLoad,
                                                                  const std::string& cwd) {
  ContextPtr ctx = ctxIn ? ctxIn : Context::Background();
  ACPConnPtr c;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return {nullptr, false, stoppedErr()};
    auto it = conns_.find(chatSID);
    if (it == conns_.end()) it = conns_.emplace(chatSID, ACPConn::newACPConn(agent, chatSID, connDeps())).first;
    c = it->second;
  }
  // The id is not passed to ensureAliveWithSession, so it must be on the record before that call.
  c->SetLoadTarget(acpSIDToLoad);
  auto [isNew, err] = c->ensureAliveWithSession(ctx, cwd);
  if (closeIfStopped(c)) return {nullptr, false, stoppedErr()};
  if (err) return {nullptr, false, err};
  return {c, isNew, {}};
}

// Uses one record per agent, apart from any chat session: agent "a1" gets the key
// "__list_sessions__:a1". Unlike the session variants, a failed start removes and closes the
// record, and the caller sees only null.
ACPConnPtr ACPConnManager::GetOrCreateConnNoSession(const ContextPtr& ctxIn, const model::Agent& agent) {
  ContextPtr ctx = ctxIn ? ctxIn : Context::Background();
  std::string key = kListSessionsKeyPrefix + agent.ID;
  ACPConnPtr c;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return nullptr;
    auto it = conns_.find(key);
    if (it == conns_.end()) it = conns_.emplace(key, ACPConn::newACPConn(agent, key, connDeps())).first;
    c = it->second;
  }
  if (Err e = c->EnsureAlive(ctx)) {
    log::Warn("acp: GetOrCreateConnNoSession failed", {{"agent", agent.ID}, {"error", e.Msg}});
    {
      std::lock_guard lk(mu_);
      auto it = conns_.find(key);
      // Another caller may have replaced the record during the failed start; erasing by key alone
      // would drop that newer one without closing it.
      if (it != conns_.end() && it->second == c) conns_.erase(it);
    }
    c->Close();
    return nullptr;
  }
  if (closeIfStopped(c)) return nullptr;
  return c;
}

ACPConnPtr ACPConnManager::GetConn(const std::string& chatSID) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(chatSID);
  return it != conns_.end() ? it->second : nullptr;
}

// Records made without a session are considered too. The first live one in key order is returned,
// or null if there is none.
ACPConnPtr ACPConnManager::GetConnByAgentID(const std::string& agentID) {
  std::vector<ACPConnPtr> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [k, c] : conns_)
      if (c->AgentID() == agentID) all.push_back(c);
  }
  // Record locks are taken after the pool lock is released: a record in the
  // middle of a start must not hold up every other pool user.
  for (auto& c : all)
    if (c->IsAlive()) return c;
  return nullptr;
}

void ACPConnManager::CancelTurn(const std::string& chatSID) {
  auto c = GetConn(chatSID);
  if (c) c->CancelTurn(Context::WithTimeout(Context::Background(), Timing().CancelTimeout));
}

void ACPConnManager::CloseConn(const std::string& chatSID) {
  ACPConnPtr c;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(chatSID);
    if (it == conns_.end()) return;
    c = it->second;
    // Removed before it is closed, so a request arriving meanwhile builds a new record instead of
    // picking up the one going away.
    conns_.erase(it);
  }
  c->Close();
}

void ACPConnManager::MarkIdle(const std::string& chatSID) {
  if (auto c = GetConn(chatSID)) c->Touch();
}

// Joins the session's own values (mode, effort, model, plan, usage) with what caps_ holds for its
// agent. An unknown session, a failed read or an empty agent id gives a default-constructed state.
CachedState ACPConnManager::GetCachedStateByFernlatheSID(const std::string& chatSID) {
  CachedState out;
  auto c = GetConn(chatSID);
  if (!c) return out;
  std::string agentID, mode, effort, model;
  std::optional<PlanState> plan;
  std::optional<UsageState> usage;
  if (!c->TryReadState(&agentID, &mode, &effort, &model, &plan, &usage)) return out;
  if (agentID.empty()) return out;
  out.Mode = caps_->GetModeState(agentID, mode);
  out.Config = caps_->GetConfigState(agentID);
  out.ThinkingEffort = caps_->GetThinkingEffortState(agentID, effort);
  out.Commands = caps_->GetCommands(agentID);
  out.ModelList = caps_->GetModelListState(agentID, model);
  out.Plan = plan;
  out.Usage = usage;
  return out;
}

void ACPConnManager::CloseConnsByAgentID(const std::string& agentID) {
  std::vector<ACPConnPtr> closing;
  {
    std::lock_guard lk(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->second->AgentID() == agentID) {
        closing.push_back(it->second);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : closing) c->Close();
}

std::set<std::string> ACPConnManager::GetPendingApprovalSessionIDs() {
  std::set<std::string> out;
  std::lock_guard lk(mu_);
  for (auto& [key, c] : conns_) {
    bool pending = false;
    // A record whose state cannot be read at this moment is left out, so the set may lack a
    // session that a later call reports.
    if (c->TryHasPendingPermission(&pending) && pending) out.insert(key);
  }
  return out;
}

RespondResult ACPConnManager::RespondPermission(const std::string& chatSID, const std::string& toolCallID,
                                                const std::string& optionID, bool cancelled) {
  auto c = GetConn(chatSID);
  if (!c) return RespondResult::NotFound;
  auto client = c->GetClient();
  if (!client) return RespondResult::NotFound;
  // Strips one leading prefix: "perm_42" becomes "42", while "42" stays unchanged.
  std::string id = toolCallID.rfind("perm_", 0) == 0 ? toolCallID.substr(5) : toolCallID;
  return client->RespondPermission(PermissionKey(c->AcpSID(), id), optionID, cancelled);
}

// Must be called without mu_ held, because isRunning locks it and the mutex is not recursive. An
// idle time exactly equal to IdleLimit already qualifies.
bool ACPConnManager::sweepCandidate(const ACPConnPtr& c, Clock::time_point now, const std::string& key) {
  Clock::time_point last;
  bool alive = false, hasChild = false;
  c->SweepFacts(&last, &alive, &hasChild);
  // A dead record whose child still exists (a config change that timed
  // out, say) is swept too, so no orphaned agent process stays behind.
  if (!alive && !hasChild) return false;
  // A turn in flight is never idle, whatever the session-running test says
  // (or when none is installed).
  if (c->PromptRunning()) return false;
  if (now - last < Timing().IdleLimit) return false;
  return !isRunning(key);
}

void ACPConnManager::sweepOnce() {
  std::vector<std::pair<std::string, ACPConnPtr>> all;
  {
    std::lock_guard lk(mu_);
    all.assign(conns_.begin(), conns_.end());
  }
  auto now = Clock::now();
  std::vector<std::string> candidates;
  for (auto& [key, c] : all)
    if (sweepCandidate(c, now, key)) candidates.push_back(key);
  for (const auto& key : candidates) {
    // Closing earlier candidates takes time, so each key is looked up and judged again with a
    // fresh clock reading before it is removed.
    ACPConnPtr c = GetConn(key);
    if (!c || !sweepCandidate(c, Clock::now(), key)) continue;
    {
      std::lock_guard lk(mu_);
      auto it = conns_.find(key);
      // The lock was free since the second check; a record closed or replaced in between is left
      // alone.
      if (it == conns_.end() || it->second != c) continue;
      conns_.erase(it);
    }
    log::Info("acp: idle sweep closing connection",
              {{"fernlathe_sid", key}, {"idle_duration", Clock::now() - c->LastUsed()}});
    c->Close();
  }
}

void ACPConnManager::StopAll() {
  std::map<std::string, ACPConnPtr> all;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Swapping in the same locked step that sets stopped_ leaves no gap in which a record could be
    // added and missed.
    all.swap(conns_);
  }
  stopSweep_->Cancel("shutting down");
  // Joined with mu_ released, since a sweep in progress needs that lock to finish; holding it here
  // would deadlock.
  if (sweeper_.joinable()) sweeper_.join();
  for (auto& [k, c] : all) c->Close();
}

bool ACPConnManager::SessionAutoApproves(const std::string& chatSID) {
  return host_ && host_->AutoApprove(chatSID);
}

size_t ACPConnManager::Size() {
  std::lock_guard lk(mu_);
  return conns_.size();
}

}  // namespace fl::ai::acp
