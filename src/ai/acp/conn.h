// One agent child process and the protocol session it serves for one chat
// session: the child, its JSON-RPC connection and client side, the agent's
// session id, what the agent last reported as current mode / model /
// thinking effort, its latest plan and usage, and the config values already
// sent to the current child.
//
// Lock order: the pool's lock, then mu_ (held across a whole start), then
// the client's lock; configMu_ is a leaf.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "ai/capabilities.h"
#include "ai/acp/common.h"
#include "ai/acp/diagnostics.h"
#include "ai/acp/host.h"
#include "core/workers.h"
#include "model/agent.h"
#include "platform/process.h"

namespace fl::ai::acp {

class FernLatheACPClient;
class RpcPeer;
class StdoutFilter;

// One started agent process with everything that lives exactly as long.
struct AgentChild {
  std::unique_ptr<platform::Process> proc;
  std::shared_ptr<StdoutFilter> filter;
  std::shared_ptr<RpcPeer> peer;
  std::shared_ptr<FernLatheACPClient> client;
  Clock::time_point startedAt{};
  std::string mcpConfigFile;  // private file handed to the agent, removed with the child
  bool scheduled = false;     // started with the scheduled-run mark
  // What the agent announced in its initialize answer: how a lost session
  // can be taken up again by a new process.
  bool canResume = false;  // sessionCapabilities.resume
  bool canLoad = false;    // agentCapabilities.loadSession
  json authMethods = json::array();  // the initialize answer's authMethods
  // session/new was refused for want of a login: the process is kept (a
  // restart would not log it in) and asked again by the next turn.
  bool needsAuth = false;
  // Set before the server kills the child on purpose, so its end is logged
  // as a deliberate stop, not as a crash.
  std::atomic<bool> stopping{false};

  // The exit status is waited for once and shared by every reader.
  std::timed_mutex waitMu;
  std::optional<platform::ExitStatus> status;
  std::optional<platform::ExitStatus> waitExit(Clock::duration limit);
  ~AgentChild();
};

struct ListSessionsResult {
  json Sessions;    // the agent's list, unchanged
  json NextCursor;  // null when absent
  Err Error;
};

// The state read for the chat API without waiting on a busy record.
struct CachedState {
  std::optional<ModeState> Mode;
  std::optional<ConfigOptionState> Config;
  std::optional<ThinkingEffortState> ThinkingEffort;
  std::vector<AvailableCommandInfo> Commands;
  std::optional<ModelListState> ModelList;
  std::optional<PlanState> Plan;
  std::optional<UsageState> Usage;
};

struct extractedSessionState {
  std::vector<ModeDef> Modes;
  std::string CurrentModeID;
  std::optional<ConfigOptionState> Config;
  std::vector<ThinkingEffortDef> Efforts;
  std::string CurrentEffortID;
  std::vector<model::AgentModel> Models;
  std::string CurrentModelID;
};

// What a connection is given by the pool that makes it. Without a host every
// file access and terminal of the agent is refused; without a store nothing
// is cached across connections.
struct ConnDeps {
  std::shared_ptr<Host> host;
  std::shared_ptr<AgentCapabilityRegistry> caps;  // null: the connection keeps its own
};

class ACPConn : public std::enable_shared_from_this<ACPConn> {
 public:
  static std::shared_ptr<ACPConn> newACPConn(model::Agent agent, std::string fernlatheSID, ConnDeps deps);
  ~ACPConn();

  // ---- plain accessors ----------------------------------------------------
  const model::Agent& agent() const { return agent_; }
  const std::string& FernlatheSID() const { return fernlatheSID_; }
  std::string AcpSID();
  std::string AgentID() const { return agent_.ID; }
  std::string BackendID() const { return agent_.Backend; }
  AgentCapabilityRegistry& caps() const { return *caps_; }
  std::string Cwd();
  bool IsAlive();
  std::shared_ptr<FernLatheACPClient> GetClient();
  std::optional<json> GetAndClearNewSessionResp();
  std::optional<json> GetAndClearResumeSessionResp();
  bool IsLoadSessionActive() const { return loadSessionActive_.load(); }
  void ClearLoadSessionActive() { loadSessionActive_.store(false); }
  std::string GetCurrentModeID();
  std::string GetCurrentThinkingEffortID();
  std::string GetCurrentModelID();
  void SetCurrentModeID(const std::string& v);
  void SetCurrentThinkingEffortID(const std::string& v);
  void SetCurrentModelID(const std::string& v);
  void UpdateCachedCurrentMode(const std::string& v) { SetCurrentModeID(v); }
  void UpdateCachedCurrentThinkingEffort(const std::string& v) { SetCurrentThinkingEffortID(v); }
  void UpdateCachedCurrentModel(const std::string& v) { SetCurrentModelID(v); }
  void SetCachedPlanState(std::optional<PlanState> p);
  std::optional<PlanState> GetCachedPlanState();
  void SetCachedUsageState(std::optional<UsageState> u);
  void SetAutoApprove(bool v);
  bool IsAutoApprove();
  bool IsConfigUnsupported(const std::string& configID);
  bool HasCurrentModeChanged(const std::string& modeID);
  int ProcessPID();
  bool IsModeAvailable(const std::string& modeID);
  Clock::time_point LastUsed();
  void Touch();  // lastUsed = now
  void SetLoadTarget(const std::string& acpSID);

  // ---- config de-duplication -----------------------------------------------
  bool shouldSetConfig(const std::string& configID, const std::string& value);
  void markConfigSet(const std::string& configID, const std::string& value);
  void resetLastSetConfig();

  // ---- cached states bridged to the capability store ------------------------
  void SetCachedThinkingEffortState(const std::optional<ThinkingEffortState>& s);
  void SetCachedModelListState(const std::optional<ModelListState>& s);
  void SetCachedConfigState(const std::optional<ConfigOptionState>& s);
  void PreApplyConfigCurrentID(const std::string& configID, const std::string& value);

  // ---- lifecycle -------------------------------------------------------------
  Err EnsureAlive(const ContextPtr& ctx);
  // (a new or loaded agent session was opened, error)
  std::pair<bool, Err> ensureAliveWithSession(const ContextPtr& ctx, const std::string& cwd);
  void CancelTurn(const ContextPtr& ctx);
  void SetSessionConfigOption(const ContextPtr& ctx, const std::string& configID, const std::string& value);
  void setSessionConfigOption(const ContextPtr& ctx, const std::string& acpSID, const std::string& configID,
                              const std::string& value);
  ListSessionsResult ListSessions(const ContextPtr& ctx, const std::optional<std::string>& cursor);
  // Kills the child and waits for it; forgets connection and session.
  void Close();

  // ---- turn ------------------------------------------------------------------
  Err Prompt(const ContextPtr& ctx, const json& blocks, const EventQueuePtr& q, const ChatRequest& req);
  Err setConfigOptionWithCrashCheck(const ContextPtr& ctx, const std::string& acpSID, const std::string& configID,
                                    const std::string& value, const std::string& label);

  // ---- session state ---------------------------------------------------------
  extractedSessionState extractSessionState(const json& resp, bool resume);
  void applyExtractedState(bool resume, extractedSessionState st);
  void CacheNewSessionState();
  void MergeResumedSessionState();
  void EmitSessionStateEvents(const EventQueuePtr& q, const ContextPtr& turn);
  void EmitCommandsUpdate(const EventQueuePtr& q, const ContextPtr& turn);

  crashDiagnostics collectCrashDiagnostics();

  // ---- reads that never wait on a busy record (pool queries) ----------------
  // false when the record's lock is held by someone else.
  bool TryReadState(std::string* agentID, std::string* mode, std::string* effort, std::string* model,
                    std::optional<PlanState>* plan, std::optional<UsageState>* usage);
  // false when busy; *pending: a permission request of this session waits.
  bool TryHasPendingPermission(bool* pending);
  // lastUsed and alive, for the idle sweep (waits for the lock).
  void SweepFacts(Clock::time_point* lastUsed, bool* alive, bool* hasChild);
  // A prompt is in flight on this record (the sweep leaves it alone).
  bool PromptRunning() const { return promptsRunning_.load() > 0; }
  // Waits until no prompt holds the record (see acquirePromptSlot); false
  // when one still does after limit, or ctx ended first.
  bool WaitPromptIdle(const ContextPtr& ctx, Clock::duration limit);
  // The agent is taken as stuck: the next turn starts a new process (and
  // the old one's prompt ends when that kills it).
  void MarkDead();
  // The agent process is marked for a scheduled run when the host says the
  // session runs one, and unmarked otherwise: a process started the other
  // way is taken as dead, so the next turn starts one with the right mark.
  void MatchScheduledMark();
  // Sends a state event that opens a turn, unless the previous turn of this
  // record opened with the same payload (JSON text): the chat stream replays
  // the cached state to every client that connects, so a turn repeats only
  // what changed.
  void emitOpeningState(const EventQueuePtr& q, const ContextPtr& turn, StreamEvent e, const std::string& payload);
  // Whether the agent offered this model in its session's settings; only
  // such a model is ever sent (a model it never offered would fail every
  // turn, and no model of the server's own choosing replaces the agent's).
  bool ModelOffered(const std::string& modelID);

  // ---- test hooks --------------------------------------------------------------
  void SetSessionMappingForTest(const std::string& chatSID, const std::string& acpSID);
  Err KillProcessForTest();

 private:
  ACPConn(model::Agent agent, std::string key, ConnDeps deps);
  bool isAliveLocked();
  Err spawnLocked(std::unique_lock<std::mutex>& lk, const ContextPtr& ctx);
  Err recoverViaResumeSession(std::unique_lock<std::mutex>& lk, const ContextPtr& ctx, const std::string& cwd,
                              const std::string& acpSID, const std::string& mode, const std::string& model,
                              const std::string& effort);
  void reapplyConfigAfterResume(std::unique_lock<std::mutex>& lk, const ContextPtr& ctx, const std::string& acpSID,
                                const std::string& mode, const std::string& model, const std::string& effort);
  Err recoverViaLoadSession(std::unique_lock<std::mutex>& lk, const ContextPtr& ctx, const std::string& cwd,
                            const std::string& acpSID, const std::string& mode, const std::string& model,
                            const std::string& effort);
  void rememberConfigIDsLocked(const json& resp);
  // session/new, with the login the agent asks for when the environment
  // holds what one of its methods needs. Lock held.
  Err newSessionLocked(const ContextPtr& ctx, const std::string& cwd, json* resp);
  Err authRequiredError(const Err& cause, const std::string& tried);
  void killProcessLocked(std::unique_lock<std::mutex>& lk);
  void killChild(std::unique_lock<std::mutex>& lk, bool sendCancel);
  void watchProcessDeath(std::shared_ptr<AgentChild> child);
  std::string buildMcpConfigFile(const std::string& json);
  std::string hostDataDir() const { return host_ ? host_->DataDir() : ""; }

  const model::Agent agent_;
  const std::string fernlatheSID_;
  const std::shared_ptr<Host> host_;  // may be null: see ConnDeps
  const std::shared_ptr<AgentCapabilityRegistry> caps_;  // never null

  std::mutex mu_;
  std::string cwd_;
  std::shared_ptr<AgentChild> child_;
  std::string acpSID_;
  std::optional<json> lastNewSessionResp_, lastResumeSessionResp_, lastLoadSessionResp_;
  std::string loadTargetSID_;
  std::atomic<bool> loadSessionActive_{false};
  Clock::time_point lastUsed_;
  bool alive_ = false;
  std::string currentModeID_, currentThinkingEffortID_, currentModelID_;
  std::optional<PlanState> cachedPlan_;
  std::map<std::string, std::string> openingState_;  // event type -> payload
  std::optional<UsageState> cachedUsage_;
  // Read by the permission path on the connection's notification thread,
  // which must never wait for mu_ (held across a whole start).
  std::atomic<bool> autoApprove_{false};
  ContextPtr promptCancel_;
  std::atomic<int> promptsRunning_{0};
  // One prompt at a time: a prompt holds the slot from before its turn's
  // route is registered until the agent answered it, so a turn started
  // right after a cancel never sees the cancelled prompt's answer or
  // updates, and the agent is never handed two prompts of one session.
  bool acquirePromptSlot(const ContextPtr& ctx, Clock::duration limit);
  void releasePromptSlot();
  bool waitSlotFreeLocked(std::unique_lock<std::mutex>& lk, const ContextPtr& ctx, Clock::duration limit);
  std::mutex slotMu_;
  std::condition_variable slotCv_;
  bool slotBusy_ = false;
  std::string effortConfigID_;
  std::set<std::string> offeredModels_;

  std::mutex configMu_;
  std::string lastSetModel_, lastSetEffort_, lastSetMode_;
  std::optional<std::set<std::string>> unsupportedConfigs_;
  // The death watch of each child this record started; joined by Close
  // (after the kill) and by the destructor, so none outlives the record.
  WorkerGroup watchers_;
};
using ACPConnPtr = std::shared_ptr<ACPConn>;

// The user's MCP servers for codebuddy: the "mcpServers" object of
// ~/.codebuddy/.mcp.json as compact JSON with sorted keys, "" when there is
// nothing to pass.
std::string readUserMcpConfig();

// The NODE_OPTIONS entry of an agent child: the server's value (when set)
// followed by the crash-report flags pointing at reportDir.
std::string nodeOptionsEntry(const std::string& current, const std::string& reportDir);

}  // namespace fl::ai::acp
