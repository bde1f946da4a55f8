/*
 * Runs one agent process for one connection record and keeps a protocol session open on it.
 * ensureAliveWithSession is the main path: it reuses a live session, or starts a process through
 * spawnLocked and then loads, resumes or creates the session; SetSessionConfigOption and
 * CancelTurn act on that session. mu_ guards the record and stays held across the start and the
 * session-opening calls, which can take a minute, while configMu_ guards what was last sent to the
 * agent and is taken after mu_, never before it. A watcher for each started child clears the state
 * when its agent dies.
 */
#include "model/config.h"
#include "ai/acp/conn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ai/capabilities.h"
#include "ai/acp/client.h"
#include "ai/acp/filter.h"
#include "ai/acp/rpc.h"
#include "ai/acp/selectors.h"
#include "core/strings.h"
#include "core/workers.h"
#include "log/log.h"

namespace fl::ai::acp {

namespace fs = std::filesystem;

namespace {
constexpr size_t kStderrCapture = 64 * 1024;

std::string str(const json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

Clock::duration since(Clock::time_point t) { return Clock::now() - t; }

// A folder only the server's user can enter: under the data folder (base)
// when one is known, else a private temporary folder made once per process.
std::string privateDir(const std::string& base, const std::string& name) {
  std::error_code ec;
  if (!base.empty()) {
    fs::path p = fs::path(base) / name;
    fs::create_directories(p, ec);
    if (!ec && ::chmod(p.c_str(), 0700) == 0) return p.string();
  }
  static std::mutex mu;
  // Maps a name to the folder made for it, so repeated calls share one folder instead of leaving a
  // new one behind each time; the lock keeps two first calls from making two. A failed mkdtemp is
  // not recorded and is tried again on the next call.
  static std::map<std::string, std::string> made;
  std::lock_guard lk(mu);
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  std::string tmpl = (fs::temp_directory_path(ec) / ("fernlathe-" + name + "-XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return "";
  made[name] = buf.data();
  return buf.data();
}

// A child ended by a signal gets the shell's form of exit code, 128 plus the signal number:
// SIGKILL (9) reads as 137.
int64_t exitCodeOf(const platform::ExitStatus& st) { return st.Signal != 0 ? 128 + st.Signal : st.Code; }
}  // namespace

// ---------------------------------------------------------------------------
// Child

std::optional<platform::ExitStatus> AgentChild::waitExit(Clock::duration limit) {
  // Several threads may wait for the same child, such as killChild and the death watch. The mutex
  // lets one of them do the waiting and status keeps its result, because a process can be reaped
  // only once. The limit applies first to the lock and then to the process, so a call may take up
  // to twice as long.
  std::unique_lock lk(waitMu, std::defer_lock);
  // The longest duration stands for no limit and needs its own branch: added to the current time
  // it would overflow.
  if (limit == Clock::duration::max()) lk.lock();
  else if (!lk.try_lock_for(limit)) return std::nullopt;
  if (status) return status;
  if (!proc) return std::nullopt;
  if (limit == Clock::duration::max()) status = proc->Wait();
  else status = proc->WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  return status;
}

// Filter and peer are closed first, so that messages stop arriving before the client ends its
// terminals. The private config file goes last, as the agent may read it for as long as it runs.
AgentChild::~AgentChild() {
  if (filter) filter->Close();
  if (peer) peer->Close();
  if (client) client->Shutdown();
  if (proc) proc->KillGroup(SIGKILL);
  if (!mcpConfigFile.empty()) ::unlink(mcpConfigFile.c_str());
}

// Gives the mcpServers object of the user's file as JSON text. No HOME, an unreadable or malformed
// file and an empty object all give "", and the agent then starts without the option.
std::string readUserMcpConfig() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return "";
  std::ifstream f(fs::path(home) / ".codebuddy" / ".mcp.json");
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  json j = json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "";
  auto it = j.find("mcpServers");
  if (it == j.end() || !it->is_object() || it->empty()) return "";
  return it->dump();  // nlohmann objects keep their keys sorted
}

// Appends to the user's own flags instead of replacing them: with current
// "--max-old-space-size=4096" the entry starts NODE_OPTIONS=--max-old-space-size=4096 and the
// three report flags follow. Node then writes its diagnostic reports into reportDir.
std::string nodeOptionsEntry(const std::string& current, const std::string& reportDir) {
  std::string flags = "--report-on-fatalerror --report-on-signal --report-directory=" + reportDir;
  return "NODE_OPTIONS=" + (current.empty() ? flags : current + " " + flags);
}

// ---------------------------------------------------------------------------
// Record

ACPConn::ACPConn(model::Agent agent, std::string key, ConnDeps deps)
    : agent_(std::move(agent)),
      fernlatheSID_(std::move(key)),
      host_(std::move(deps.host)),
      caps_(deps.caps ? std::move(deps.caps) : std::make_shared<AgentCapabilityRegistry>()),
      lastUsed_(Clock::now()) {}

// The record has to be owned by a shared_ptr from the start: spawnLocked hands weak_from_this() to
// the client and the watcher, and that is empty for an object nobody shares.
std::shared_ptr<ACPConn> ACPConn::newACPConn(model::Agent agent, std::string fernlatheSID, ConnDeps deps) {
  return std::shared_ptr<ACPConn>(new ACPConn(std::move(agent), std::move(fernlatheSID), std::move(deps)));
}

ACPConn::~ACPConn() {
  // Released off this thread: tearing a child down waits for its threads,
  // and the last owner may be one of them.
  if (child_) SpawnDetached("acp child teardown", [c = std::move(child_)]() mutable { c.reset(); });
}

std::string ACPConn::AcpSID() { std::lock_guard lk(mu_); return acpSID_; }
std::string ACPConn::Cwd() { std::lock_guard lk(mu_); return cwd_; }
// alive_ is the record's own mark and can be cleared while the process still runs; Ended() covers
// the reverse, an agent that is gone before its watcher got to clear the mark. The caller holds
// mu_.
bool ACPConn::isAliveLocked() { return alive_ && child_ && child_->peer && !child_->peer->Ended(); }
bool ACPConn::IsAlive() { std::lock_guard lk(mu_); return isAliveLocked(); }

void ACPConn::MatchScheduledMark() {
  // The host reads the database: asked before the record's lock is taken.
  bool want = host_ && host_->ScheduledRun(fernlatheSID_);
  std::lock_guard lk(mu_);
  if (!child_ || child_->scheduled == want || !isAliveLocked()) return;
  log::Info("acp conn: restarting the agent for a changed scheduled-run mark",
            {{"fernlathe_sid", fernlatheSID_}, {"scheduled", want}});
  // Only the mark is cleared here. The process stays until the next start, where spawnLocked kills
  // it and starts one with the wanted mark, since the mark is put on the command when the process
  // is created.
  alive_ = false;
}
std::shared_ptr<FernLatheACPClient> ACPConn::GetClient() {
  std::lock_guard lk(mu_);
  return child_ ? child_->client : nullptr;
}
std::optional<json> ACPConn::GetAndClearNewSessionResp() {
  std::lock_guard lk(mu_);
  auto r = std::move(lastNewSessionResp_);
  // Moving out of an optional leaves it engaged with an emptied value. Without the reset the next
  // call would hand that value out as if it were an answer.
  lastNewSessionResp_.reset();
  return r;
}
std::optional<json> ACPConn::GetAndClearResumeSessionResp() {
  std::lock_guard lk(mu_);
  auto r = std::move(lastResumeSessionResp_);
  lastResumeSessionResp_.reset();
  return r;
}
std::string ACPConn::GetCurrentModeID() { std::lock_guard lk(mu_); return currentModeID_; }
std::string ACPConn::GetCurrentThinkingEffortID() { std::lock_guard lk(mu_); return currentThinkingEffortID_; }
std::string ACPConn::GetCurrentModelID() { std::lock_guard lk(mu_); return currentModelID_; }
void ACPConn::SetCurrentModeID(const std::string& v) { std::lock_guard lk(mu_); currentModeID_ = v; }
void ACPConn::SetCurrentThinkingEffortID(const std::string& v) { std::lock_guard lk(mu_); currentThinkingEffortID_ = v; }
void ACPConn::SetCurrentModelID(const std::string& v) { std::lock_guard lk(mu_); currentModelID_ = v; }
void ACPConn::SetCachedPlanState(std::optional<PlanState> p) { std::lock_guard lk(mu_); cachedPlan_ = std::move(p); }
std::optional<PlanState> ACPConn::GetCachedPlanState() { std::lock_guard lk(mu_); return cachedPlan_; }
void ACPConn::SetCachedUsageState(std::optional<UsageState> u) { std::lock_guard lk(mu_); cachedUsage_ = std::move(u); }
void ACPConn::SetAutoApprove(bool v) { autoApprove_.store(v); }
bool ACPConn::IsAutoApprove() { return autoApprove_.load(); }
bool ACPConn::HasCurrentModeChanged(const std::string& m) { std::lock_guard lk(mu_); return m != currentModeID_; }
int ACPConn::ProcessPID() {
  std::lock_guard lk(mu_);
  return child_ && child_->proc ? child_->proc->Pid() : 0;
}
bool ACPConn::IsModeAvailable(const std::string& m) { return caps_->IsModeAvailable(agent_.ID, m); }
Clock::time_point ACPConn::LastUsed() { std::lock_guard lk(mu_); return lastUsed_; }
void ACPConn::Touch() { std::lock_guard lk(mu_); lastUsed_ = Clock::now(); }
// Takes effect the next time ensureAliveWithSession has no live session to reuse, and is used up
// by that one load attempt even if the load fails.
void ACPConn::SetLoadTarget(const std::string& sid) { std::lock_guard lk(mu_); loadTargetSID_ = sid; }

bool ACPConn::IsConfigUnsupported(const std::string& id) {
  std::lock_guard lk(configMu_);
  return unsupportedConfigs_ && unsupportedConfigs_->count(id);
}

// Tells whether value still has to be sent. After "model" was marked as "a", a second "a" is
// skipped and "b" goes out. Settings outside the three tracked ids are sent each time unless the
// agent is known not to support them.
bool ACPConn::shouldSetConfig(const std::string& id, const std::string& value) {
  std::lock_guard lk(configMu_);
  if (unsupportedConfigs_ && unsupportedConfigs_->count(id)) return false;
  if (id == "mode") return value != lastSetMode_;
  if (id == "model") return value != lastSetModel_;
  if (id == "thinkingEffort") return value != lastSetEffort_;
  return true;
}

void ACPConn::markConfigSet(const std::string& id, const std::string& value) {
  std::lock_guard lk(configMu_);
  if (id == "mode") lastSetMode_ = value;
  else if (id == "model") lastSetModel_ = value;
  else if (id == "thinkingEffort") lastSetEffort_ = value;
}

// A new process knows nothing of what the old one was told. Without this reset shouldSetConfig
// would hold back unchanged values the new agent never received, and would keep refusing settings
// that only the old one rejected.
void ACPConn::resetLastSetConfig() {
  std::lock_guard lk(configMu_);
  lastSetMode_.clear();
  lastSetModel_.clear();
  lastSetEffort_.clear();
  unsupportedConfigs_.reset();
}

// ---------------------------------------------------------------------------
// Cached states

void ACPConn::SetCachedThinkingEffortState(const std::optional<ThinkingEffortState>& s) {
  if (!s) return;
  { std::lock_guard lk(mu_); currentThinkingEffortID_ = s->CurrentID; }
  if (!agent_.ID.empty() && !s->AvailableLevels.empty()) caps_->UpdateThinkingEfforts(agent_.ID, s->AvailableLevels);
}

void ACPConn::SetCachedModelListState(const std::optional<ModelListState>& s) {
  if (!s) return;
  {
    std::lock_guard lk(mu_);
    currentModelID_ = s->CurrentModelID;
    // An empty list does not wipe the ids ModelOffered checks; the last list with entries stays in
    // force.
    if (!s->Models.empty()) {
      offeredModels_.clear();
      for (const auto& m : s->Models) offeredModels_.insert(m.ID);
    }
  }
  if (!agent_.ID.empty() && !s->Models.empty()) caps_->UpdateModels(agent_.ID, s->Models);
}

void ACPConn::SetCachedConfigState(const std::optional<ConfigOptionState>& s) {
  if (!s || agent_.ID.empty()) return;
  caps_->UpdateConfigState(agent_.ID, *s);
  // Modes read from the config options are only a fallback: they fill the registry when it has
  // none, and below they set the current mode only if it is still unset.
  if (caps_->HasAvailableModes(agent_.ID)) return;
  auto ms = modeStateFromConfigState(*s);
  if (!ms) return;
  if (!ms->AvailableModes.empty()) caps_->UpdateModes(agent_.ID, ms->AvailableModes);
  std::lock_guard lk(mu_);
  if (currentModeID_.empty()) currentModeID_ = ms->CurrentModeID;
}

void ACPConn::PreApplyConfigCurrentID(const std::string& configID, const std::string& value) {
  auto cs = caps_->GetConfigState(agent_.ID);
  if (!cs) return;
  for (const auto& o : cs->Options) {
    // configID may name an option's id or its category. An option that matches but does not list
    // the value is passed over, and when none lists it the stored state stays untouched.
    if (o.Category != configID && o.ID != configID) continue;
    bool listed = false;
    for (const auto& v : o.Values) listed = listed || v.ID == value;
    if (!listed) continue;
    // The store's record is shared with its readers: a changed copy replaces it.
    ConfigOptionState copy = *cs;
    copy.CurrentID = value;
    caps_->UpdateConfigState(agent_.ID, copy);
    return;
  }
}

// ---------------------------------------------------------------------------
// Lifecycle

void ACPConn::killChild(std::unique_lock<std::mutex>& lk, bool sendCancel) {
  // Called with lk holding mu_ and returns with it held, but lets go of it in between, so callers
  // must not rely on state they read before. c keeps the child alive through that gap, even if
  // another thread clears child_.
  auto c = child_;
  if (!c) return;
  // Set before the kill, so that the death watch logs a stop instead of a crash.
  c->stopping.store(true);
  if (sendCancel && c->peer && !acpSID_.empty()) {
    // A notification is a single write; the agent gets a moment to wind down
    // what it was doing before the kill. The write itself is bounded: an
    // agent that stopped reading must not hold the kill up.
    c->peer->Notify("session/cancel", json{{"sessionId", acpSID_}},
                    Context::WithTimeout(Context::Background(), Timing().CancelTimeout));
  }
  if (c->filter) c->filter->Close();
  if (c->peer) c->peer->Close();
  if (c->proc) c->proc->KillGroup(SIGKILL);
  // The wait has no limit, and the child's watcher needs mu_ in watchProcessDeath to clear the
  // state, so neither the wait nor the client's shutdown may hold the lock.
  lk.unlock();
  c->waitExit(Clock::duration::max());
  if (c->client) c->client->Shutdown();
  lk.lock();
  // Another thread may have put a newer child here while the lock was free; only the one killed
  // above is dropped.
  if (child_ == c) child_.reset();
}

void ACPConn::killProcessLocked(std::unique_lock<std::mutex>& lk) {
  if (!child_) return;
  killChild(lk, false);
  alive_ = false;
  acpSID_.clear();
}

// Returns "" on every failure, and spawnLocked then starts the agent without the file. On success
// the path is stored in the child, whose destructor deletes the file.
std::string ACPConn::buildMcpConfigFile(const std::string& content) {
  std::string dir = privateDir(hostDataDir(), "acp-mcp");
  if (dir.empty()) return "";
  std::string tmpl = dir + "/mcp-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return "";
  ::fchmod(fd, 0600);
  // A short write counts as a failure, so the agent is not handed half a JSON text.
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  if (!ok) {
    ::unlink(buf.data());
    return "";
  }
  return buf.data();
}

// Replaces any running child with a new one and completes the initialize handshake. The new child
// becomes child_ only after the agent has answered, so a failed start leaves acpSID_ as it was and
// a later call can still recover that session. lk holds mu_ throughout, except while a process is
// being waited for.
Err ACPConn::spawnLocked(std::unique_lock<std::mutex>& lk, const ContextPtr& ctx) {
  if (child_) {
    auto t0 = Clock::now();
    killChild(lk, true);
    log::Info("acp perf: spawnLocked.kill_old_process", {{"fernlathe_sid", fernlatheSID_}, {"elapsed", since(t0)}});
  }
  resetLastSetConfig();

  std::vector<std::string> words = SplitFields(agent_.AcpCommand);
  if (words.empty()) return Err::Of("acp: no acp_command configured for agent \"" + agent_.ID + "\"");
  auto child = std::make_shared<AgentChild>();
  platform::Command cmd;
  cmd.Program = words[0];
  cmd.Args.assign(words.begin() + 1, words.end());
  if (cmd.Program == "codebuddy") {
    std::string cfg = readUserMcpConfig();
    if (!cfg.empty()) {
      // The servers' settings may carry tokens: they go to the agent in a
      // private file, never on its command line.
      child->mcpConfigFile = buildMcpConfigFile(cfg);
      if (!child->mcpConfigFile.empty()) {
        cmd.Args.push_back("--mcp-config");
        cmd.Args.push_back(child->mcpConfigFile);
        log::Info("acp conn: injecting user MCP config via --mcp-config (workaround for issue #270)");
      }
    }
  }
  cmd.Dir = cwd_;
  cmd.Env = platform::CurrentEnvironment();
  cmd.Env.push_back("FERNLATHE_CHILD=1");
  cmd.GuardProgram = host_ ? host_->GuardProgram() : "";  // dies with the server
  cmd.Background = true;
  // What the agent starts (a daemon of its own in a new session, say) stays
  // below the guard and ends with the agent, or with the server.
  cmd.KeepDescendants = true;
  // Kept on the child, so MatchScheduledMark can compare the mark this process was started with to
  // the one wanted now.
  child->scheduled = host_ && host_->ScheduledRun(fernlatheSID_);
  const char* nodeOpts = std::getenv("NODE_OPTIONS");
  cmd.Env.push_back(nodeOptionsEntry(nodeOpts ? nodeOpts : "", privateDir(hostDataDir(), "node-reports")));
  cmd.Stdin = platform::StdinMode::Pipe;
  cmd.Stdout = platform::OutMode::Pipe;
  cmd.Stderr = platform::OutMode::Capture;
  cmd.CaptureLimit = kStderrCapture;
  if (child->scheduled) platform::MarkScheduledRun(cmd);

  log::Info("acp conn: spawning agent process", {{"agent_id", agent_.ID},
                                                 {"fernlathe_sid", fernlatheSID_},
                                                 {"command", cmd.Program},
                                                 {"scheduled", child->scheduled}});
  auto t0 = Clock::now();
  auto started = platform::Process::Start(cmd);
  if (!started) return Err::Of("acp: start: " + started.error());
  child->proc = std::move(*started);
  log::Info("acp perf: spawnLocked.cmd.Start", {{"agent_id", agent_.ID}, {"fernlathe_sid", fernlatheSID_},
                                                {"pid", child->proc->Pid()}, {"elapsed", since(t0)}});

  // The client gets only a weak reference: the record owns the child and the child owns the
  // client, so a strong one would close a cycle and none of them would be freed.
  child->client = FernLatheACPClient::New(weak_from_this(), host_);
  child->filter = std::make_shared<StdoutFilter>(child->proc->StdoutFd());
  auto filter = child->filter;
  auto client = child->client;
  // The callbacks hold filter and client themselves, so both outlive any message the peer is still
  // handling. They are bound before Start(), as are the prelude and the stall handler, so the
  // first message already finds them.
  child->peer = std::make_shared<RpcPeer>(
      child->proc->StdinFd(), [filter](std::string& line, std::string* e) { return filter->ReadLine(line, e); },
      [client](const std::string& m, const json& p, const ContextPtr& c) { return client->HandleRequest(m, p, c); },
      [client](const std::string& m, const json& p) { client->HandleNotification(m, p); });
  child->peer->SetRequestPrelude(
      [client](const std::string& m, const json& p, const ContextPtr& c) { return client->BeginRequest(m, p, c); });
  std::weak_ptr<AgentChild> weakChild = child;
  std::string sidForLog = fernlatheSID_;
  child->peer->SetOnWriteStall([weakChild, sidForLog] {
    // An agent that no longer reads its input is stuck: killed, not waited on.
    auto c = weakChild.lock();
    if (!c || !c->proc) return;
    log::Warn("acp conn: agent stopped reading its input, killing it", {{"fernlathe_sid", sidForLog}});
    c->proc->KillGroup(SIGKILL);
  });
  child->peer->Start();

  t0 = Clock::now();
  json initParams = {{"protocolVersion", 1},
                     {"clientCapabilities", {{"fs", {{"readTextFile", true}, {"writeTextFile", true}}}, {"terminal", true}}},
                     {"clientInfo", {{"name", "fernlathe"}, {"version", "1.0.0"}}}};
  json initResp;
  // mu_ stays held for up to InitializeTimeout, 60 seconds by default; TryReadState and
  // TryHasPendingPermission report false meanwhile instead of waiting.
  Err ie = child->peer->Call(Context::WithTimeout(ctx, Timing().InitializeTimeout), "initialize", initParams, &initResp);
  // This child is not in child_ and has no watcher yet, so the process has to be killed and reaped
  // right here.
  if (ie) {
    child->stopping.store(true);
    child->filter->Close();
    child->peer->Close();
    child->proc->KillGroup(SIGKILL);
    lk.unlock();
    child->waitExit(Clock::duration::max());
    lk.lock();
    return ie.Wrap("acp: initialize: ");
  }
  // Read with type checks throughout: an answer with null or mistyped
  // members (or no object at all) means "nothing announced".
  const json& pvJ = jmember(initResp, "protocolVersion");
  std::string pv = pvJ.is_null() ? "" : pvJ.dump();
  log::Info("acp perf: spawnLocked.Initialize",
            {{"agent_id", agent_.ID}, {"fernlathe_sid", fernlatheSID_}, {"protocol_version", pv}, {"elapsed", since(t0)}});
  const json& agentCaps = jmember(initResp, "agentCapabilities");
  const json& sessCaps = jmember(agentCaps, "sessionCapabilities");
  bool loadSession = jbool(agentCaps, "loadSession");
  // Any value but null announces the feature: {"list": {}} counts, a missing or null member does
  // not. "resume" is read the same way.
  bool listSessions = !jmember(sessCaps, "list").is_null();
  child->canLoad = loadSession;
  child->canResume = !jmember(sessCaps, "resume").is_null();
  if (jmember(initResp, "authMethods").is_array()) child->authMethods = jmember(initResp, "authMethods");
  if (!agent_.ID.empty()) {
    caps_->UpdateLoadSession(agent_.ID, loadSession);
    caps_->UpdateListSessions(agent_.ID, listSessions);
    log::Info("acp conn: extracted capabilities from Initialize",
              {{"agent_id", agent_.ID}, {"loadSession", loadSession}, {"listSessions", listSessions}});
  }

  child->startedAt = Clock::now();
  child_ = child;
  // The new process has no session yet. A caller that wants the old one back must copy the id
  // before the start, as ensureAliveWithSession does.
  acpSID_.clear();
  alive_ = true;
  lastUsed_ = Clock::now();
  std::weak_ptr<ACPConn> self = weak_from_this();
  // The closure owns the child, so its process and captured stderr can still be examined after
  // killChild has dropped child_.
  watchers_.Spawn("acp death watch", [self, child] {
    if (auto c = self.lock()) {
      auto peer = child->peer;
      c.reset();  // not held while waiting: the record may be dropped meanwhile
      peer->WaitEnded();
      if (auto again = self.lock()) again->watchProcessDeath(child);
    }
  });
  return {};
}

// Runs on the watcher's thread once the peer has ended, after a crash as well as after a wanted
// stop. It first clears the record's state and then gathers diagnostics without the lock, since
// waiting for an exit status can take seconds.
void ACPConn::watchProcessDeath(std::shared_ptr<AgentChild> child) {
  {
    std::lock_guard lk(mu_);
    // A watcher belongs to its own child: a newer child's state is left alone.
    if (child_ && child_ != child) return;
    if (alive_) {
      alive_ = false;
      if (!agent_.ID.empty()) caps_->MarkStale(agent_.ID);
    }
    // Done before the diagnostics, so that a prompt bound to this context is let go without
    // waiting for them.
    if (promptCancel_) {
      promptCancel_->Cancel("agent process died");
      promptCancel_.reset();
    }
  }
  crashDiagnostics d;
  d.Uptime = Clock::now() - child->startedAt;
  if (child->proc) {
    auto st = readProcStatus(child->proc->Pid());
    d.ParentPID = st.ParentPID;
    d.VMRSSKB = st.VMRSSKB;
    d.FDCount = countOpenFDs(child->proc->Pid());
    if (auto es = child->waitExit(Timing().DiagnosticsExitWait)) d.ExitCode = exitCodeOf(*es);
    d.StderrTail = stderrTail(child->proc->StderrText());
  }
  // Adding half a second before the cast, which cuts off fractions, rounds to the nearest second:
  // 2.6 s becomes 3.1 and logs 3, while 2.4 s logs 2.
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(d.Uptime + std::chrono::milliseconds(500));
  if (child->stopping.load()) {
    log::Info("acp conn: agent process stopped",
              {{"agent_id", agent_.ID}, {"fernlathe_sid", fernlatheSID_}, {"exit_code", d.ExitCode}, {"uptime", uptime}});
  } else if (d.ExitCode != 0 || !d.Signal.empty()) {
    log::Error("acp conn: agent process died",
               {{"agent_id", agent_.ID}, {"fernlathe_sid", fernlatheSID_}, {"exit_code", d.ExitCode},
                {"signal", d.Signal}, {"uptime", uptime}, {"ppid", d.ParentPID}, {"rss_mb", d.VMRSSKB / 1024},
                {"fds", d.FDCount}, {"stderr_tail", d.StderrTail}});
  } else {
    log::Info("acp conn: agent process exited",
              {{"agent_id", agent_.ID}, {"fernlathe_sid", fernlatheSID_}, {"exit_code", d.ExitCode}, {"uptime", uptime}});
  }
  std::lock_guard lk(mu_);
  // Checked again, because a newer child may have been started during the diagnostics; resetting
  // then would forget what that one was already told.
  if (child_ && child_ != child) return;
  resetLastSetConfig();
}

// Works on a copy of the child pointer, so the lock is free while the exit status is awaited.
// Without a child the default values come back.
crashDiagnostics ACPConn::collectCrashDiagnostics() {
  std::shared_ptr<AgentChild> c;
  {
    std::lock_guard lk(mu_);
    c = child_;
  }
  crashDiagnostics d;
  if (!c) return d;
  if (c->startedAt != Clock::time_point{}) d.Uptime = Clock::now() - c->startedAt;
  if (c->peer) d.WasAlive = !c->peer->Ended();
  if (c->proc) {
    auto st = readProcStatus(c->proc->Pid());
    d.ParentPID = st.ParentPID;
    d.VMRSSKB = st.VMRSSKB;
    d.FDCount = countOpenFDs(c->proc->Pid());
    if (auto es = c->waitExit(Timing().DiagnosticsExitWait)) d.ExitCode = exitCodeOf(*es);
    d.StderrTail = stderrTail(c->proc->StderrText());
  }
  return d;
}

Err ACPConn::EnsureAlive(const ContextPtr& ctx) {
  std::unique_lock lk(mu_);
  if (isAliveLocked()) {
    lastUsed_ = Clock::now();
    return {};
  }
  return spawnLocked(lk, ctx);
}

// The flag in the result is true when a new session was opened or the requested target was loaded,
// and false when a session was reused, was recovered or could not be had. The order is: reuse,
// start, load the target, resume, load the previous session, create.
std::pair<bool, Err> ACPConn::ensureAliveWithSession(const ContextPtr& ctx, const std::string& cwd) {
  std::unique_lock lk(mu_);
  if (cwd_.empty() && !cwd.empty()) cwd_ = cwd;
  if (isAliveLocked() && !acpSID_.empty()) {
    lastUsed_ = Clock::now();
    log::Debug("acp conn: reusing existing connection", {{"fernlathe_sid", fernlatheSID_}, {"acp_sid", acpSID_}});
    return {false, {}};
  }
  // Copied before the start: spawnLocked clears acpSID_, and the lock is free while an old process
  // is awaited, so the other values could change too.
  std::string mode = currentModeID_, model = currentModelID_, effort = currentThinkingEffortID_;
  std::string prevSID = acpSID_;
  auto t0 = Clock::now();
  // An agent that refused a session for want of a login is asked again on
  // the process it runs in; restarting it would change nothing.
  bool waitsForLogin = isAliveLocked() && acpSID_.empty() && loadTargetSID_.empty() && child_->needsAuth;
  if (!waitsForLogin) {
    if (Err e = spawnLocked(lk, ctx)) return {false, e};
    log::Info("acp perf: ensureAliveWithSession.spawnLocked", {{"fernlathe_sid", fernlatheSID_}, {"elapsed", since(t0)}});
  }
  auto peer = child_->peer;

  if (!loadTargetSID_.empty()) {
    std::string target = loadTargetSID_;
    // Used up before the call, so a load that fails is not repeated on the next attempt.
    loadTargetSID_.clear();
    loadSessionActive_.store(true);
    t0 = Clock::now();
    json resp;
    Err e = peer->Call(Context::WithTimeout(ctx, Timing().LoadSessionTimeout), "session/load",
                       json{{"sessionId", target}, {"cwd", cwd}, {"mcpServers", json::array()}}, &resp);
    log::Info("acp perf: ensureAliveWithSession.LoadSession",
              {{"fernlathe_sid", fernlatheSID_}, {"acp_sid", target}, {"elapsed", since(t0)}, {"error", e.Msg}});
    if (e) {
      // The process is left in place but no longer counts as alive; the next start kills and
      // replaces it.
      alive_ = false;
      return {false, e.Wrap("acp: session/load: ")};
    }
    acpSID_ = target;
    lastLoadSessionResp_ = resp;
    rememberConfigIDsLocked(resp);
    lastUsed_ = Clock::now();
    log::Info("acp conn: loaded session via LoadSession", {{"fernlathe_sid", fernlatheSID_}, {"acp_sid", target}});
    return {true, {}};
  }

  // The previous session is taken up the way this agent announced it can:
  // session/resume only when advertised (agents built on the reference SDK
  // answer "Method not found" otherwise), else session/load (its replay is
  // folded, never shown again), else a new session.
  if (!prevSID.empty() && child_->canResume) {
    if (Err e = recoverViaResumeSession(lk, ctx, cwd, prevSID, mode, model, effort)) {
      log::Error("acp conn: ResumeSession failed, session is unrecoverable",
                 {{"fernlathe_sid", fernlatheSID_}, {"acp_sid", prevSID}, {"error", e.Msg}});
      // Besides stopping the process this leaves no session id, so the next call opens a fresh
      // session instead of failing on the same one again.
      killProcessLocked(lk);
      return {false, e.Wrap("acp: session " + prevSID + " ResumeSession failed: ")};
    }
    return {false, {}};
  }
  if (!prevSID.empty() && child_->canLoad) {
    if (Err e = recoverViaLoadSession(lk, ctx, cwd, prevSID, mode, model, effort)) {
      log::Error("acp conn: LoadSession failed, session is unrecoverable",
                 {{"fernlathe_sid", fernlatheSID_}, {"acp_sid", prevSID}, {"error", e.Msg}});
      killProcessLocked(lk);
      return {false, e.Wrap("acp: session " + prevSID + " LoadSession failed: ")};
    }
    return {false, {}};
  }
  if (!prevSID.empty())
    log::Info("acp conn: agent can neither resume nor load sessions, opening a new one",
              {{"fernlathe_sid", fernlatheSID_}, {"acp_sid", prevSID}});

  t0 = Clock::now();
  json resp;
  Err e = newSessionLocked(ctx, cwd, &resp);
  log::Info("acp perf: ensureAliveWithSession.NewSession",
            {{"fernlathe_sid", fernlatheSID_}, {"elapsed", since(t0)}, {"error", e.Msg}});
  if (e.AuthRequired) return {false, e};  // the process stays for the next try
  if (e) {
    alive_ = false;
    // ctx is the caller's own. Running out of NewSessionTimeout alone does not end it, and in that
    // case the process stays until the next start replaces it.
    if (ctx && ctx->Done()) {
      // The turn was cancelled while the agent was starting: the
      // half-started process is stopped, not left running unseen.
      log::Info("acp conn: start cancelled, stopping the agent", {{"fernlathe_sid", fernlatheSID_}});
      killProcessLocked(lk);
    }
    return {false, e.Wrap("acp: session/new: ")};
  }
  acpSID_ = str(resp, "sessionId");
  // str gives "" for a missing or mistyped id, and an empty acpSID_ stands for no session
  // throughout, so such an answer cannot be used.
  if (acpSID_.empty()) {
    alive_ = false;
    return {false, Err::Of("acp: session/new: the agent answered without a session id")};
  }
  lastNewSessionResp_ = resp;
  rememberConfigIDsLocked(resp);
  lastUsed_ = Clock::now();
  log::Info("acp conn: created new session", {{"fernlathe_sid", fernlatheSID_}, {"acp_sid", acpSID_}});
  return {true, {}};
}

// Creates a session and, if the agent asks for a login, tries the announced methods the server can
// complete alone. For {"id":"key","type":"env_var","varName":"AGENT_KEY"} with AGENT_KEY set, it
// sends authenticate with methodId "key" and then session/new again. Other errors are returned as
// they are. Each request gets its own NewSessionTimeout, so the whole can take several times that
// limit.
Err ACPConn::newSessionLocked(const ContextPtr& ctx, const std::string& cwd, json* resp) {
  auto child = child_;
  auto newSession = [&] {
    return child->peer->Call(Context::WithTimeout(ctx, Timing().NewSessionTimeout), "session/new",
                             json{{"cwd", cwd}, {"mcpServers", json::array()}}, resp);
  };
  Err e = newSession();
  // Kept on the child, so that the next ensureAliveWithSession asks this process again instead of
  // restarting it, and cleared as soon as a try is no longer refused for want of a login.
  child->needsAuth = e && isAuthRequired(e);
  if (!child->needsAuth) return e;

  // A method the server can complete by itself: one that reads a variable
  // the environment (which the agent inherits) already holds. Any other
  // method needs the user (a browser, a terminal login).
  std::string tried;
  for (const auto& m : child->authMethods) {
    std::string id = jstr(m, "id"), var = jstr(m, "varName");
    if (id.empty() || jstr(m, "type") != "env_var" || var.empty()) continue;
    const char* v = std::getenv(var.c_str());
    if (!v || !*v) continue;
    log::Info("acp conn: agent asks for authentication, authenticating",
              {{"fernlathe_sid", fernlatheSID_}, {"method", id}, {"variable", var}});
    Err ae = child->peer->Call(Context::WithTimeout(ctx, Timing().NewSessionTimeout), "authenticate",
                               json{{"methodId", id}});
    if (ae) {
      log::Warn("acp conn: authenticate failed", {{"fernlathe_sid", fernlatheSID_}, {"method", id}, {"error", ae.Msg}});
      tried = " (" + id + " was refused: " + agentErrorText(ae) + ")";
      continue;
    }
    // An accepted method does not prove that a session will open, so the request is repeated and
    // only its result counts. If a login is still wanted, the loop goes on, and tried keeps just
    // the latest outcome.
    e = newSession();
    child->needsAuth = e && isAuthRequired(e);
    if (!child->needsAuth) return e;
    tried = " (" + id + " did not satisfy it)";
  }
  return authRequiredError(e, tried);
}

// Turns the refusal into advice for the user. With who "agent", a terminal method with the
// argument "login" and a variable AGENT_KEY, the message asks to run agent login or set AGENT_KEY,
// followed by what was tried.
Err ACPConn::authRequiredError(const Err& cause, const std::string& tried) {
  // What the agent asks for, from the login methods it announced.
  std::string who = agent_.Backend.empty() ? agent_.ID : agent_.Backend;
  std::vector<std::string> runs, others, vars;
  for (const auto& m : child_ ? child_->authMethods : json::array()) {
    std::string type = jstr(m, "type");
    if (type == "env_var" && !jstr(m, "varName").empty()) {
      vars.push_back("set " + jstr(m, "varName"));
    } else if (type == "terminal") {
      std::string cmd = who;
      for (const auto& a : jmember(m, "args"))
        if (a.is_string()) cmd += " " + a.get<std::string>();
      runs.push_back("run `" + cmd + "`");
    } else {
      // A method of another kind, or an env_var one without a variable name, can only be shown by
      // its description or else its name.
      std::string d = jstr(m, "description");
      if (d.empty()) d = jstr(m, "name");
      if (!d.empty()) others.push_back(d);
    }
  }
  std::string hint;
  for (const auto* list : {&runs, &others, &vars})
    for (const auto& h : *list) hint += (hint.empty() ? "" : " or ") + h;
  if (hint.empty()) hint = "log in with the agent's own command first";
  log::Warn("acp conn: agent requires authentication",
            {{"fernlathe_sid", fernlatheSID_}, {"agent_id", agent_.ID}, {"error", cause.Msg}});
  // Built from the cause, so the JSON-RPC error stays with it; AuthRequired is what makes
  // ensureAliveWithSession keep the process.
  Err e = cause;
  e.AuthRequired = true;
  e.Msg = who + ": authentication required — " + hint + tried;
  return e;
}

// Takes the previous session up on the freshly started child. The settings are sent again
// afterwards because the new process was not told them; a setting that fails does not make the
// recovery fail.
Err ACPConn::recoverViaResumeSession(std::unique_lock<std::mutex>& lk, const ContextPtr& ctx, const std::string& cwd,
                                     const std::string& sid, const std::string& mode, const std::string& model,
                                     const std::string& effort) {
  auto t0 = Clock::now();
  json resp;
  Err e = child_->peer->Call(Context::WithTimeout(ctx, Timing().ResumeSessionTimeout), "session/resume",
                             json{{"sessionId", sid}, {"cwd", cwd}, {"mcpServers", json::array()}}, &resp);
  log::Info("acp perf: recoverViaResumeSession.ResumeSession",
            {{"fernlathe_sid", fernlatheSID_}, {"acp_sid", sid}, {"elapsed", since(t0)}, {"error", e.Msg}});
  if (e) {
    log::Error("acp conn: ResumeSession failed", {{"fernlathe_sid", fernlatheSID_}, {"acp_sid", sid}, {"error", e.Msg}});
    alive_ = false;
    return e.Wrap("acp: ResumeSession failed for session " + sid + ": ");
  }
  acpSID_ = sid;
  lastResumeSessionResp_ = resp;
  rememberConfigIDsLocked(resp);
  lastUsed_ = Clock::now();
  log::Info("acp conn: recovered session via ResumeSession", {{"fernlathe_sid", fernlatheSID_}, {"acp_sid", sid}});
  reapplyConfigAfterResume(lk, ctx, sid, mode, model, effort);
  return {};
}

Err ACPConn::recoverViaLoadSession(std::unique_lock<std::mutex>& lk, const ContextPtr& ctx, const std::string& cwd,
                                   const std::string& sid, const std::string& mode, const std::string& model,
                                   const std::string& effort) {
  auto t0 = Clock::now();
  json resp;
  auto child = child_;
  // The agent replays the whole conversation as session updates; they are
  // buffered while the load runs and dropped afterwards (the chat already
  // shows them). Answers travel behind the notifications sent before them,
  // so once the call returns the replay is complete.
  loadSessionActive_.store(true);
  Err e = child->peer->Call(Context::WithTimeout(ctx, Timing().LoadSessionTimeout), "session/load",
                            json{{"sessionId", sid}, {"cwd", cwd}, {"mcpServers", json::array()}}, &resp);
  // Cleared whether the load worked or not; otherwise the updates of the next turn would go on
  // being buffered.
  loadSessionActive_.store(false);
  if (child->client) child->client->GetAndClearLoadSessionBuf();
  log::Info("acp perf: recoverViaLoadSession.LoadSession",
            {{"fernlathe_sid", fernlatheSID_}, {"acp_sid", sid}, {"elapsed", since(t0)}, {"error", e.Msg}});
  if (e) {
    alive_ = false;
    return e.Wrap("acp: LoadSession failed for session " + sid + ": ");
  }
  acpSID_ = sid;
  // The load answer announces modes and settings like a resume answer does.
  lastResumeSessionResp_ = resp.is_object() ? resp : json::object();
  rememberConfigIDsLocked(resp);
  lastUsed_ = Clock::now();
  log::Info("acp conn: recovered session via LoadSession", {{"fernlathe_sid", fernlatheSID_}, {"acp_sid", sid}});
  reapplyConfigAfterResume(lk, ctx, sid, mode, model, effort);
  return {};
}

// Learns from a session answer which models are offered and under which id the agent takes the
// thinking effort. An answer without a configOptions array leaves both as they were; one whose
// options hold no effort setting clears the remembered id, and the common name is then sent.
void ACPConn::rememberConfigIDsLocked(const json& resp) {
  const json& opts = jmember(resp, "configOptions");
  if (!opts.is_array()) return;
  if (auto models = extractModelListFromOpts(opts)) {
    offeredModels_.clear();
    for (const auto& m : models->Models) offeredModels_.insert(m.ID);
  }
  // The category is searched first over all options, and the known ids are tried only if no select
  // option has it. A select option with id "reasoning" and category "thought_level" therefore wins
  // over one that merely has the id "effort".
  std::string effort;
  for (const auto& o : opts)
    if (isSelectOption(o) && jstr(o, "category") == "thought_level") {
      effort = jstr(o, "id");
      break;
    }
  if (effort.empty())
    for (const auto& o : opts) {
      std::string id = jstr(o, "id");
      if (id == "thinkingEffort" || id == "thinking_effort" || id == "thought_level" || id == "effort") {
        effort = id;
        break;
      }
    }
  effortConfigID_ = effort;
}

bool ACPConn::ModelOffered(const std::string& id) {
  std::lock_guard lk(mu_);
  return offeredModels_.count(id) > 0;
}

// Sends the settings the record had before the restart, skipping unset ones. The strings are the
// caller's copies, so they keep their values while the lock is free.
void ACPConn::reapplyConfigAfterResume(std::unique_lock<std::mutex>& lk, const ContextPtr& ctx, const std::string& sid,
                                       const std::string& mode, const std::string& model, const std::string& effort) {
  auto total = Clock::now();
  const std::pair<const char*, const std::string*> steps[] = {{"mode", &mode}, {"model", &model}, {"thinkingEffort", &effort}};
  for (const auto& [id, value] : steps) {
    // Checked before each step, since an earlier one may have marked the connection dead.
    if (value->empty() || !isAliveLocked()) continue;
    log::Info("acp conn: reapplyConfigOption starting", {{"config_id", id}, {"value", *value}, {"fernlathe_sid", fernlatheSID_}});
    auto t0 = Clock::now();
    // setSessionConfigOption locks mu_ itself, and a std::mutex locked twice by one thread
    // deadlocks.
    lk.unlock();
    setSessionConfigOption(ctx, sid, id, *value);
    lk.lock();
    log::Info("acp conn: reapplyConfigOption done",
              {{"config_id", id}, {"value", *value}, {"fernlathe_sid", fernlatheSID_}, {"elapsed", since(t0)}});
    if (isAliveLocked()) {
      markConfigSet(id, *value);
      log::Info("acp conn: re-applied config after resume", {{"config_id", id}, {"value", *value}});
    }
  }
  log::Info("acp perf: reapplyConfigAfterResume.total", {{"fernlathe_sid", fernlatheSID_}, {"elapsed", since(total)},
                                                         {"mode", mode}, {"model", model}, {"effort", effort}});
}

// Sends one setting and turns a failure into state instead of returning it: an unknown option is
// remembered as unsupported, and a lost or silent agent marks the connection dead, so that the
// next use starts a new one. Must be called without mu_ held.
void ACPConn::setSessionConfigOption(const ContextPtr& ctx, const std::string& sid, const std::string& id,
                                     const std::string& value) {
  std::shared_ptr<RpcPeer> peer;
  bool alive;
  // The thinking effort goes out under the id the agent announced for it
  // (its "thought_level" setting); the bookkeeping keeps the common name.
  std::string wire = id;
  {
    std::lock_guard lk(mu_);
    peer = child_ ? child_->peer : nullptr;
    alive = isAliveLocked();
    // For example, with effortConfigID_ "reasoning" the id "thinkingEffort" is sent as
    // "reasoning"; other ids go out unchanged.
    if (id == "thinkingEffort" && !effortConfigID_.empty()) wire = effortConfigID_;
  }
  if (!peer || !alive) {
    log::Debug("acp conn: skipping set_config_option on dead connection", {{"config_id", id}, {"fernlathe_sid", fernlatheSID_}});
    return;
  }
  log::Info("acp conn: sending set_config_option",
            {{"config_id", wire}, {"value", value}, {"fernlathe_sid", fernlatheSID_}, {"acp_sid", sid}});
  auto reqCtx = Context::WithTimeout(ctx ? ctx : Context::Background(), Timing().SetConfigTimeout);
  Err e = peer->Call(reqCtx, "session/set_config_option", json{{"sessionId", sid}, {"configId", wire}, {"value", value}});
  if (!e) {
    log::Info("acp conn: set_config_option completed", {{"config_id", id}, {"value", value}});
    return;
  }
  log::Warn("acp conn: set_config_option failed", {{"config_id", id}, {"value", value}, {"error", e.Msg}});
  if (isUnknownConfigOption(e)) {
    {
      std::lock_guard lk(configMu_);
      if (!unsupportedConfigs_) unsupportedConfigs_.emplace();
      // Stored under the common name, not the wire name, because shouldSetConfig and
      // IsConfigUnsupported are asked with the common one.
      unsupportedConfigs_->insert(id);
    }
    log::Info("acp conn: marking config as unsupported by agent", {{"config_id", id}});
  }
  if (isACPPeerDisconnected(e)) {
    { std::lock_guard lk(mu_); alive_ = false; }
    log::Info("acp conn: set_config_option detected peer disconnect, marking dead", {{"config_id", id}});
  }
  // Both have to report a deadline: a caller that cancelled its context says nothing about the
  // agent's health, so the connection stays usable then.
  if (e.DeadlineExceeded && reqCtx->Error() == Context::Err::DeadlineExceeded) {
    { std::lock_guard lk(mu_); alive_ = false; }
    log::Warn("acp conn: set_config_option timed out, marking connection dead",
              {{"config_id", id}, {"value", value}, {"fernlathe_sid", fernlatheSID_}, {"acp_sid", sid}});
  }
}

void ACPConn::SetSessionConfigOption(const ContextPtr& ctx, const std::string& id, const std::string& value) {
  if (!shouldSetConfig(id, value)) {
    log::Debug("acp conn: SetSessionConfigOption skipped (unchanged)", {{"config_id", id}, {"value", value}});
    return;
  }
  std::string sid = AcpSID();
  if (sid.empty()) {
    log::Debug("acp conn: SetSessionConfigOption: no session", {{"config_id", id}});
    return;
  }
  setSessionConfigOption(ctx, sid, id, value);
  // An option the agent does not know is not recorded, so the current ids keep showing what was in
  // force before.
  if (IsConfigUnsupported(id)) return;
  if (id == "mode") {
    SetCurrentModeID(value);
    markConfigSet("mode", value);
  } else if (id == "model") {
    SetCurrentModelID(value);
    markConfigSet("model", value);
  } else if (id == "thought_level" || id == "thinkingEffort" || id == "thinking_effort") {
    // Three spellings reach the same setting; they share one current id and one last-sent entry,
    // under "thinkingEffort".
    SetCurrentThinkingEffortID(value);
    markConfigSet("thinkingEffort", value);
  }
}

// Asks the agent to stop its prompt without waiting for a reply, since a notification has none.
// The write is done after mu_ is released, so a slow pipe does not block other users of the
// record; ctx bounds it.
void ACPConn::CancelTurn(const ContextPtr& ctx) {
  std::shared_ptr<RpcPeer> peer;
  std::string sid;
  {
    std::lock_guard lk(mu_);
    peer = child_ ? child_->peer : nullptr;
    sid = acpSID_;
  }
  if (!peer || sid.empty() || (ctx && ctx->Done())) return;
  peer->Notify("session/cancel", json{{"sessionId", sid}}, ctx);
}

// Asks for one page of sessions. cursor is the nextCursor of the page before, or absent for the
// first; a null nextCursor in the result means the agent named no further page.
ListSessionsResult ACPConn::ListSessions(const ContextPtr& ctx, const std::optional<std::string>& cursor) {
  std::shared_ptr<RpcPeer> peer;
  {
    std::lock_guard lk(mu_);
    if (!alive_ || !child_ || !child_->peer) return {json(), json(), Err::Of("acp: connection not alive for ListSessions")};
    peer = child_->peer;
  }
  json params = json::object();
  if (cursor) params["cursor"] = *cursor;
  json resp;
  if (Err e = peer->Call(ctx, "session/list", params, &resp)) return {json(), json(), e.Wrap("acp: ListSessions: ")};
  const json& sessions = jmember(resp, "sessions");
  return {sessions.is_array() ? sessions : json::array(), jmember(resp, "nextCursor"), {}};
}

// No session/cancel is sent here. The inner block ends before JoinAll because the watcher takes
// mu_ in watchProcessDeath, and joining it with the lock held would deadlock. Nor may this run on
// a watcher's own thread, which cannot join itself.
void ACPConn::Close() {
  {
    std::unique_lock lk(mu_);
    if (child_) child_->stopping.store(true);
    if (child_) killChild(lk, false);
    child_.reset();
    alive_ = false;
    acpSID_.clear();
  }
  // The killed child's watch has reported its end once this returns.
  watchers_.JoinAll();
}

// ---------------------------------------------------------------------------
// Pool reads

bool ACPConn::TryReadState(std::string* agentID, std::string* mode, std::string* effort, std::string* model,
                           std::optional<PlanState>* plan, std::optional<UsageState>* usage) {
  // Tries the lock instead of waiting, since a start or session call can hold it for a minute.
  // False means the outputs were not written.
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock()) return false;
  *agentID = agent_.ID;
  *mode = currentModeID_;
  *effort = currentThinkingEffortID_;
  *model = currentModelID_;
  *plan = cachedPlan_;
  *usage = cachedUsage_;
  return true;
}

// False means a lock was busy, the record's or the client's, and tells nothing about permissions;
// the answer itself is in pending.
bool ACPConn::TryHasPendingPermission(bool* pending) {
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock()) return false;
  *pending = false;
  if (!child_ || !child_->client) return true;
  return child_->client->TryHasPendingFor(acpSID_, pending);
}

// Unlike the two reads above, this one waits for the lock. A child can be present while alive is
// false, for instance after a failed session/load, and such a process still needs stopping.
void ACPConn::SweepFacts(Clock::time_point* lastUsed, bool* alive, bool* hasChild) {
  std::lock_guard lk(mu_);
  *lastUsed = lastUsed_;
  *alive = isAliveLocked();
  *hasChild = child_ != nullptr;
}

// ---------------------------------------------------------------------------
// Test hooks

void ACPConn::SetSessionMappingForTest(const std::string&, const std::string& acpSID) {
  std::lock_guard lk(mu_);
  acpSID_ = acpSID;
}

// Leaves alive_ and child_ as they are, so the death is noticed the same way as a real crash,
// through the watcher.
Err ACPConn::KillProcessForTest() {
  std::lock_guard lk(mu_);
  if (!child_ || !child_->proc) return Err::Of("acp: no process to kill");
  child_->proc->KillGroup(SIGKILL);
  return {};
}

}  // namespace fl::ai::acp
