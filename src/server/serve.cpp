// The route table's rows, from the module of each area that serves them.
// An area appends its rows to areaRoutes below, built from the components
// the App owns; patterns nobody serves yet answer 501 (handler::NotYetBuilt).
#include "frontend/serve.h"
#include "ai/acp/pool.h"
#include "handler/agents.h"
#include "handler/auth.h"
#include "handler/chat.h"
#include "handler/config.h"
#include "handler/hub.h"
#include "handler/sessions.h"
#include "handler/tasks.h"
#include "handler/files.h"
#include "handler/files_extras.h"
#include "handler/git.h"
#include "handler/routes.h"
#include "handler/search.h"
#include "handler/terminal.h"
#include "handler/tts.h"
#include "log/log.h"
#include "model/settings.h"
#include "platform/peer.h"
#include "remote/routes.h"
#include "server/app.h"

namespace fl::server {

namespace {
// Takes the rows by value so that each can be moved into the table; their order is kept.
void append(handler::Routes& to, handler::Routes rows) {
  for (auto& r : rows) to.push_back(std::move(r));
}
}  // namespace

// Builds the chat, hub and session rows as one list. The callbacks keep the raw pointer taken from
// agentConns_, so that object must exist before this runs and outlive the routes.
handler::Routes App::chatRoutes() {
  auto* conns = agentConns_.get();
  handler::ChatDeps d;
  d.Service = chatService_.get();
  d.Capabilities = capabilities_.get();
  d.CachedState = [conns](const std::string& sid) { return conns->GetCachedStateByFernlatheSID(sid); };
  d.CloseConn = [conns](const std::string& sid) { conns->CloseConn(sid); };
  d.SetConnAutoApprove = [conns](const std::string& sid, bool v) {
    // A session without a connection is skipped: nothing is started or remembered here for its
    // sake.
    if (auto c = conns->GetConn(sid)) c->SetAutoApprove(v);
  };
  d.GetConn = [conns](const std::string& sid) { return conns->GetConn(sid); };
  // Looks at searchStore_ on every call, so the answer follows the App's present state; the App
  // must outlive the callback.
  d.SearchReady = [this] { return searchStore_ != nullptr; };
  // Tests shorten the stream's heartbeat and running check.
  if (const char* v = getenv("FERNLATHE_SSE_HEARTBEAT_MS"); v && atoi(v) > 0) d.Heartbeat = std::chrono::milliseconds(atoi(v));
  // atoi yields 0 for text that does not start with a number, so "abc", "0" and "-5" all leave the
  // default, while "250" sets 250 ms.
  if (const char* v = getenv("FERNLATHE_SSE_RUNNING_CHECK_MS"); v && atoi(v) > 0)
    d.RunningCheck = std::chrono::milliseconds(atoi(v));
  auto routes = handler::ChatRoutes(std::move(d));
  append(routes, handler::HubRoutes(handler::HubDeps{hub_.get()}));
  handler::SessionDeps sd;
  sd.Runtime = chatRuntime_.get();
  sd.Hub = hub_.get();
  sd.CloseConn = [conns](const std::string& sid) { conns->CloseConn(sid); };
  sd.PendingApproval = [conns] { return conns->GetPendingApprovalSessionIDs(); };
  sd.GetConn = [conns](const std::string& sid) { return conns->GetConn(sid); };
  sd.LoadConn = [conns](const ContextPtr& ctx, const model::Agent& a, const std::string& sid, const std::string& acpSID,
                        const std::string& cwd) { return conns->GetOrCreateConnForLoad(ctx, a, sid, acpSID, cwd); };
  sd.Background = &workers_;
  // Copies the shared pointer, so the capabilities stay alive as long as this callback, unlike the
  // connections behind the raw pointer above.
  sd.CanLoadSessions = [caps = capabilities_](const std::string& agentID) { return caps->GetLoadSession(agentID); };
  append(routes, handler::SessionRoutes(std::move(sd)));
  return routes;
}

handler::Routes App::searchRoutes() {
  handler::SearchRouteDeps d;
  // These pointers are taken once, as they stand now. A store, embedder or segmenter created after
  // this call would not reach the search routes.
  d.Search = {searchStore_.get(), embedder_.get(), segmenter_.get(), &db_};
  // Asks the settings at each call, so the pool size is not frozen at the value it had at
  // registration.
  d.PoolSize = [settings = settings_] { return int(settings->CurrentConfig()->RAG.SearchPoolSize); };
  d.StoreError = searchError_;
  return handler::SearchRoutes(std::move(d));
}

handler::Routes App::taskRoutes() {
  handler::TaskDeps d;
  d.Scheduler = scheduler_.get();
  d.LookupAgent = [](const std::string& id) { return model::LookupAgent(id); };
  d.MaxSessions = [settings = settings_] { return settings->SessionSettings().MaxCount; };
  // A scheduled run's agent is started (under its guard) with the scheduled
  // mark and this server's child mark; the request's peer process, or one of
  // its ancestors, carries both.
  d.FromScheduledRun = [entries = std::vector<std::string>{"FERNLATHE_SCHEDULED=1", childMark_}](
                           const http::Request& r) { return platform::ConnectionFromMarkedProcess(r.remoteAddr, entries); };
  return handler::TaskRoutes(std::move(d));
}

handler::Routes App::configRoutes() {
  handler::ConfigDeps d;
  d.settings = settings_;
  d.configPath = opts_.settingsPath;
  d.startupConfigPath = opts_.configPath;
  d.auth = auth_;
  // The App's own limiter by address, the same one registerRoutes gives to AuthRoutes; a copy
  // would keep a separate state.
  d.limiter = &loginLimiter_;
  // databaseOpen_ is read once here, so the database must be opened before registration; otherwise
  // the config routes keep a null key store for good.
  d.keys = databaseOpen_ ? keys_ : nullptr;
  d.restart = [this] { Restart(); };
  d.background = &workers_;
  d.stopping = stopping_;
  return handler::ConfigRoutes(std::move(d));
}

handler::Routes App::remoteRoutes() {
  remote::RemoteDeps deps;
  deps.logDir = cfg_.LogDir;
  deps.androidLogMaxBytes = androidLogMaxBytes_;
  deps.registry = portRegistry_;
  deps.ssh = ssh_;
  return remote::RemoteRoutes(std::move(deps));
}

// Gathers the rows of all areas into one table, then registers it in a single call. Run it after
// the components are built, because the helpers above take their pointers at this moment.
bool App::registerRoutes() {
  handler::Routes areaRoutes;
  append(areaRoutes, frontend::Routes());
  append(areaRoutes, handler::AuthRoutes(auth_, loginLimiter_, frontend::ServeStartPage));
  append(areaRoutes, handler::FileRoutes());
  append(areaRoutes, handler::FileExtrasRoutes(handler::FileExtrasDeps{fileWatcher_}));
  append(areaRoutes, handler::GitRoutes(handler::GitDeps{}));
  append(areaRoutes, handler::AgentRoutes(handler::AgentDeps{agentAdmin_, agentInstaller_}));
  append(areaRoutes, chatRoutes());
  append(areaRoutes, handler::TerminalRoutes({terminals_}));
  append(areaRoutes, remoteRoutes());
  append(areaRoutes, taskRoutes());
  append(areaRoutes, handler::TTSRoutes(handler::TTSDeps{speech_.get()}));
  append(areaRoutes, configRoutes());
  append(areaRoutes, searchRoutes());

  // On failure the error text is logged here and the caller only gets false, so it has to check
  // the result before serving.
  if (auto st = handler::RegisterRoutes(router_, areaRoutes, settings_, auth_, &db_); !st) {
    log::Error("failed to register routes", {{"err", st.error()}});
    return false;
  }
  return true;
}

}  // namespace fl::server
