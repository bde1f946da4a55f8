// The start-up steps that build the long-lived components of the other
// subsystems. Each fills its place in the sequence as its component exists.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "ai/acp/backend.h"
#include "ai/acp/capabilities.h"
#include "ai/acp/common.h"
#include "ai/acp/pool.h"
#include "ai/capabilities.h"
#include "ai/discovery.h"
#include "ai/runner.h"
#include "chat/event_hub.h"
#include "chat/service.h"
#include "chat/summaries.h"
#include "chat/ticker.h"
#include "handler/chat.h"
#include "handler/hub.h"
#include "handler/sessions.h"
#include "handler/auth.h"
#include "log/log.h"
#include "model/agent.h"
#include "model/config.h"
#include "platform/platform.h"
#include "server/lifecycle.h"
#include "service/agent_install.h"
#include "service/agents_admin.h"
#include "service/agents_store.h"
#include "service/api_keys.h"
#include "service/chat_store.h"
#include "service/database.h"
#include "service/pending_events.h"

namespace fl::server {

namespace {

// The chat turns: runtime, turn workers, the event hub their session events
// go to, and the 60-second clean-up ticker.
struct ChatComponent {
  std::shared_ptr<chat::EventHub> hub;
  std::shared_ptr<chat::SessionRuntime> runtime;
  std::unique_ptr<chat::ChatService> service;
  std::unique_ptr<chat::Ticker> cleanup;
  std::unique_ptr<chat::ChatSummaries> summaries;
  void Stop() {
    if (cleanup) cleanup->Stop();
    if (service) service->Stop();
    if (summaries) summaries->Stop();
    if (hub) hub->Stop();
  }
};
std::shared_ptr<ChatComponent> gChat;

// The chat-summary settings from the summarize section: backend "simple"
// condenses nothing and keeps the answer's conclusion; a backend naming an
// agent has that agent write the summary in one command-line run; an empty
// backend (or "api", which has no client in this build) makes none.
chat::ChatSummaries::Options ChatSummaryOptions(const model::SummarizeConfig& sc,
                                                const std::shared_ptr<chat::EventHub>& hub) {
  chat::ChatSummaries::Options o;
  o.Enabled = model::IsChatSummaryEnabled(sc);
  o.Announce = [hub](const chat::SummaryUpdate& u) { hub->EmitSummary(u); };
  if (sc.Backend == "simple") {
    o.Mode = "simple";
  } else if (!sc.Backend.empty() && sc.Backend != "api") {
    o.Mode = "ai";
    std::string agentID = sc.Backend, modelID = sc.Model;
    o.Summarizer = std::make_shared<chat::AgentTaskSummarizer>([agentID, modelID](const ContextPtr& ctx,
                                                                                  const std::string& prompt) {
      auto agent = model::LookupAgent(agentID);
      if (!agent) throw std::runtime_error("task summarization backend failed to start: unknown agent " + agentID);
      auto b = ai::NewBackendForAgentWithTransport(agent->Backend, agentID, "cli");
      if (!b.ok()) throw std::runtime_error("task summarization backend failed to start: " + b.Error);
      ai::ChatRequest req;
      req.Prompt = prompt;
      req.WorkDir = model::DataDir;
      req.Model = modelID;
      req.Command = agent->Command;
      req.AgentID = agentID;
      auto start = b.Backend->ExecuteStream(ctx, req);
      if (!start.ok()) throw std::runtime_error("task summarization backend failed to start: " + start.Error);
      std::string out, err;
      while (auto ev = start.Events->Pop()) {
        if (ev->Type == ai::ev::Content) out += ev->Content;
        if (ev->Type == ai::ev::Error) err = ev->Error.empty() ? ev->Content : ev->Error;
      }
      if (out.empty() && !err.empty()) throw std::runtime_error("task summarization backend error: " + err);
      return out;
    });
  }
  return o;
}

}  // namespace

handler::Routes ChatAreaRoutes() {
  if (!gChat) return {};
  handler::ChatDeps d;
  d.Service = gChat->service.get();
  d.CachedState = [](const std::string& sid) { return ai::acp::GetACPConnManager().GetCachedStateByFernlatheSID(sid); };
  d.CloseConn = [](const std::string& sid) { ai::acp::GetACPConnManager().CloseConn(sid); };
  d.SetConnAutoApprove = [](const std::string& sid, bool v) {
    if (auto c = ai::acp::GetACPConnManager().GetConn(sid)) c->SetAutoApprove(v);
  };
  d.GetConn = [](const std::string& sid) { return ai::acp::GetACPConnManager().GetConn(sid); };
  d.SearchReady = [] { return false; };  // conversation search is not part of this build yet
  // Tests shorten the stream's heartbeat and running check.
  if (const char* v = getenv("FERNLATHE_SSE_HEARTBEAT_MS"); v && atoi(v) > 0) d.Heartbeat = std::chrono::milliseconds(atoi(v));
  if (const char* v = getenv("FERNLATHE_SSE_RUNNING_CHECK_MS"); v && atoi(v) > 0)
    d.RunningCheck = std::chrono::milliseconds(atoi(v));
  auto routes = handler::ChatRoutes(std::move(d));
  for (auto& r : handler::HubRoutes(handler::HubDeps{gChat->hub.get()})) routes.push_back(std::move(r));
  handler::SessionDeps sd;
  sd.Runtime = gChat->runtime.get();
  sd.Hub = gChat->hub.get();
  sd.CloseConn = [](const std::string& sid) { ai::acp::GetACPConnManager().CloseConn(sid); };
  sd.PendingApproval = [] { return ai::acp::GetACPConnManager().GetPendingApprovalSessionIDs(); };
  sd.GetConn = [](const std::string& sid) { return ai::acp::GetACPConnManager().GetConn(sid); };
  sd.LoadConn = [](const ContextPtr& ctx, const model::Agent& a, const std::string& sid, const std::string& acpSID,
                   const std::string& cwd) {
    return ai::acp::GetACPConnManager().GetOrCreateConnForLoad(ctx, a, sid, acpSID, cwd);
  };
  sd.CanLoadSessions = [](const std::string& agentID) { return ai::acp::caps::GetLoadSession(agentID); };
  for (auto& r : handler::SessionRoutes(std::move(sd))) routes.push_back(std::move(r));
  return routes;
}

int RunClientCommand(const std::string& cmd, const std::vector<std::string>& args) {
  fprintf(stderr, "fernlathe %s: this command-line client is not part of this build yet\n", cmd.c_str());
  return 1;
}

void InitAuth(const model::Config& cfg) {
  handler::InitPasswordState(cfg.Password);
  handler::LoadOrCreateCookieToken();
}

int StartStorage(model::Config& cfg, Lifecycle& life) {
  // 12. Database; answers a previous run left streaming are closed.
  try {
    db::InitDB(model::DataDir, true);
  } catch (const std::exception& e) {
    log::Error("failed to initialize database", {{"err", e.what()}});
    db::CloseDB();
    return 1;
  }
  life.AddStop("database", [] { db::CloseDB(); });

  // A configured password makes the generated-password file obsolete, but
  // the stored agent keys are sealed under a key derived from its content:
  // they are moved to the new key and committed before the file goes, so no
  // crash in between leaves keys that nothing can open. On failure the file
  // stays and the next start tries again. (The configuration copy holds the
  // generated password when none was configured, so a file whose content
  // equals it is still in use.)
  {
    std::string pwPath = service::GeneratedPasswordPath();
    std::ifstream f(pwPath, std::ios::binary);
    std::string old;
    if (f) old.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (!old.empty() && old != cfg.Password) {
      auto err = service::RotateAPIKeyEncryption(old, [pwPath]() -> std::string {
        std::error_code ec;
        std::filesystem::remove(pwPath, ec);
        return ec ? ec.message() : "";
      });
      if (!err.empty()) log::Error("failed to re-encrypt stored API keys", {{"err", err}});
    }
  }

  // 13. Agent capability cache.
  ai::SetRegistryDB(&db::DBWriter());
  ai::GetAgentCapabilityRegistry().LoadFromDB(db::ReadDB());
  ai::acp::SetCapabilityStore(ai::NewRegistryCapabilityStore());

  // 14. Summariser key from the stored agent keys, into start-up's own copy
  // of the configuration only (never written to the file).
  if (cfg.Summarize.Backend == "api" && cfg.Summarize.API.Key.empty() && !cfg.Summarize.API.AgentID.empty()) {
    const std::string& agentID = cfg.Summarize.API.AgentID;
    auto k = service::LoadAgentAnyAPIKey(agentID);
    if (!k.error.empty()) {
      log::Warn("failed to resolve summarize API key from agent_api_keys", {{"agent_id", agentID}, {"err", k.error}});
    } else if (!k.key.empty()) {
      cfg.Summarize.API.Key = k.key;
      log::Info("resolved summarize API key from agent_api_keys", {{"agent_id", agentID}});
    }
  }

  // 15. Hooks, in place before any agent can run.
  ai::SetAgentAPIKeyLoader([](const std::string& agentID) -> std::optional<ai::AgentAPIKey> {
    auto k = service::LoadAgentAnyAPIKey(agentID);
    if (!k.error.empty() || k.key.empty()) return std::nullopt;
    return ai::AgentAPIKey{k.provider, k.customURL, k.key};
  });
  ai::acp::InstallACPBackendConstructor();
  ai::acp::InstallCatalogueToolTables();
  // Agents may read and write inside their project, never the server's own
  // data or configuration folders.
  ai::acp::SetDataDirGetter([] { return model::DataDir; });
  ai::acp::SetProtectedDirsGetter([] {
    return std::vector<std::string>{
        model::DataDir,
        std::filesystem::absolute(std::filesystem::path(platform::FindConfigPath(model::BinaryDir)).parent_path())
            .lexically_normal()
            .string()};
  });
  ai::acp::SetExternalSessionIDGetter(db::GetExternalSessionID);
  ai::acp::SetAutoApproveGetter(db::GetSessionAutoApprove);
  // The session-running checker of the agent connection pool and the
  // permission-state callback (session events) are installed here once the
  // chat runtime and its event hub exist.

  // 16. Speech summariser: chosen from summarize.backend once the speech
  // subsystem exists (an "api" backend without base URL ends start-up).
  // 17. Conversation-search store: opened here, with its Shutdown registered
  // as a stop, once the search subsystem exists.
  return 0;
}

AgentComponents StartAgents(const model::Config& cfg, Lifecycle& life) {
  // The kinds' model discovery announces itself once, before anything reads
  // the registry (the kinds themselves registered at the start of Main).
  ai::RegisterBuiltinModelDiscovery();

  // 19. Agents: table synchronisation, agent files beside config.yaml,
  // models, prompt migration, merge into the live list, background refresh.
  db::Writer& w = db::DBWriter();
  auto present = ai::SyncDiscoverAgentsDB(w);
  std::string configDir = std::filesystem::path(platform::FindConfigPath(model::BinaryDir)).parent_path().string();
  ai::LoadYamlAgents(w, configDir);
  auto models = ai::SyncDiscoverModels();
  service::MigrateCustomSystemPrompt();
  ai::MergeDiscoveredDataDB(w, models, &present);
  auto agents = model::AgentsSnapshot();
  log::Info("agents loaded", {{"count", agents.size()}});
  ai::AsyncRefreshModelCache(&w);

  // 20. Default agent.
  std::string defaultID;
  if (!cfg.DefaultAgent.empty()) {
    if (model::LookupAgent(cfg.DefaultAgent)) {
      defaultID = cfg.DefaultAgent;
    } else {
      std::string ids;
      for (const auto& a : agents) ids += (ids.empty() ? "" : ",") + a.ID;
      log::Warn("configured default_agent not found, using first agent",
                {{"configured", cfg.DefaultAgent}, {"available", "[" + ids + "]"}});
    }
  }
  if (defaultID.empty() && !agents.empty()) defaultID = agents.front().ID;
  model::SetDefaultAgentID(defaultID);
  if (!defaultID.empty()) {
    log::Info("default agent", {{"id", defaultID}});
  } else {
    log::Warn("no agents available, session creation will fail");
  }

  // 21. Scheduler with its task summariser: built, started and given its
  // Stop here once the scheduled-task subsystem exists.
  // 22. Agent connections, stopped before the database closes. The
  // 60-second clean-up of stale hub clients and expired pending events
  // starts here once the event hub exists.
  life.AddStop("agent connections", [] { ai::acp::GetACPConnManager().StopAll(); });

  // Agents administration: the changes to agents and the one installation
  // of a missing agent program, killed when the server stops.
  AgentComponents parts;
  service::AgentAdminDeps adminDeps;
  adminDeps.caps = &ai::GetAgentCapabilityRegistry();
  adminDeps.conns = &ai::acp::GetACPConnManager();
  parts.routes.admin = std::make_shared<service::AgentAdmin>(std::move(adminDeps));
  service::AgentInstaller::Options installOpts;
  installOpts.secretValues = [] {
    std::set<std::string> values;
    auto c = model::CurrentConfig();
    if (c) {
      for (const auto* v : {&c->Password, &c->Summarize.API.Key, &c->RAG.APIKey})
        if (!v->empty()) values.insert(*v);
    }
    return values;
  };
  auto installer = std::make_shared<service::AgentInstaller>(std::move(installOpts));
  parts.routes.installer = installer;
  life.AddStop("agent installer", [installer] { installer->Stop(); });

  // 22b. Chat turns, stopped before the agent connections. The pool asks
  // the runtime whether a session runs (its idle sweep never closes a
  // running turn), and permission waits become session events.
  {
    auto c = std::make_shared<ChatComponent>();
    chat::EventHub::Options ho;
    // Tests shorten the hub's ping interval.
    if (const char* v = getenv("FERNLATHE_HUB_PING_MS"); v && atoi(v) > 0)
      ho.PingInterval = std::chrono::milliseconds(atoi(v));
    ho.StorePending = [](const std::string& id, const std::string& name, const std::string& status,
                         const std::string& frame) {
      if (!db::IsNotifiableEvent(name, status)) return;
      auto now = std::chrono::system_clock::now();
      db::StorePendingEvent(id, name, frame, db::PendingEventExpiresAt(name, status, now));
    };
    c->hub = std::make_shared<chat::EventHub>(std::move(ho));
    c->summaries = std::make_unique<chat::ChatSummaries>(ChatSummaryOptions(cfg.Summarize, c->hub));
    chat::SessionRuntime::Deps rd;
    rd.events = c->hub.get();
    rd.onCompleted = [s = c->summaries.get()](const std::string& sid) { s->OnCompleted(sid); };
    rd.cancelAgentTurn = [](const std::string& sid) { ai::acp::GetACPConnManager().CancelTurn(sid); };
    c->runtime = std::make_shared<chat::SessionRuntime>(rd);
    chat::ChatServiceDeps sd;
    sd.Runtime = c->runtime.get();
    sd.NewBackend = ai::NewBackendForAgentWithTransport;
    sd.CachedState = [](const std::string& sid) { return ai::acp::GetACPConnManager().GetCachedStateByFernlatheSID(sid); };
    sd.MarkIdle = [](const std::string& sid) { ai::acp::GetACPConnManager().MarkIdle(sid); };
    sd.IsACPBackend = [](const ai::AIBackendPtr& b) { return dynamic_cast<ai::acp::ACPBackend*>(b.get()) != nullptr; };
    c->service = std::make_unique<chat::ChatService>(sd);
    std::shared_ptr<chat::SessionRuntime> rt = c->runtime;
    ai::acp::GetACPConnManager().SetSessionRunningChecker([rt](const std::string& sid) { return rt->IsSessionRunning(sid); });
    ai::acp::SetPermissionStateChangeCallback([rt](const std::string& sid, bool pending, const std::string& tool) {
      if (pending)
        rt->EmitSessionEvent(sid, "permission_pending", false, tool);
      else
        rt->EmitSessionEvent(sid, "permission_resolved", false);
    });
    std::shared_ptr<chat::EventHub> hub = c->hub;
    c->cleanup = std::make_unique<chat::Ticker>(
        std::chrono::seconds(60),
        std::vector<std::function<void()>>{[hub] { hub->CleanupStale(); },
                                           [] { db::CleanupPendingEvents(std::chrono::system_clock::now()); }});
    gChat = c;
    life.AddStop("chat turns", [c] { c->Stop(); });
  }
  return parts;
}

void StartServices(const model::Config& cfg, Lifecycle& life) {
  // Search workers, port forwarding and SSH, file watcher, terminals, event hub.
}

}  // namespace fl::server
