#include "handler/sessions.h"

#include <thread>

#include "handler/chat.h"
#include "handler/helpers.h"
#include "handler/json.h"
#include "log/log.h"
#include "model/agent.h"
#include "model/config.h"
#include "db/chat_store.h"
#include "db/database.h"
#include "db/session_fork.h"
#include "chat/acp_import.h"
#include "ai/acp/client.h"
#include "ai/acp/common.h"

namespace fl::handler {

namespace {

constexpr size_t kMaxBody = 10 * 1024 * 1024;

bool readBody(http::ResponseWriter& w, http::Request& r, Json& out) {
  std::string body;
  if (!r.ReadAll(body, kMaxBody) || (!body.empty() && !ParseFirstJSON(body, out)) ||
      (!out.is_null() && !out.is_object())) {
    writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
    return false;
  }
  if (out.is_null()) out = Json::object();
  return true;
}

std::string textField(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t sessionCount(const std::string& project) {
  try {
    return db::GetSessionCount(project);
  } catch (const std::exception&) {
    return 0;
  }
}

void listSessions(const SessionDeps& d, http::ResponseWriter& w, http::Request& r, const std::string& project) {
  int64_t limit = 0;
  try {
    limit = std::stoll(r.Query("limit"));
  } catch (const std::exception&) {
  }
  if (limit < 1) limit = 0;
  std::string cursor = NormalizeCursor(r.Query("cursor"));
  std::string cursorID = r.Query("cursor_id");
  if (cursor.empty() || cursorID.empty()) cursor.clear(), cursorID.clear();
  db::SessionPage page;
  try {
    page = db::GetSessionsPaged(project, "", int(std::min<int64_t>(limit, INT32_MAX)), cursor, cursorID);
  } catch (const std::exception& e) {
    log::Error("failed to load sessions", {{"error", e.what()}});
    return WriteError(w, Internal(e.what()));
  }
  std::vector<std::string> runningList = d.Runtime ? d.Runtime->GetRunningSessionIDs() : std::vector<std::string>{};
  std::set<std::string> running(runningList.begin(), runningList.end());
  std::set<std::string> pending = d.PendingApproval ? d.PendingApproval() : std::set<std::string>{};
  Json sessions = nullptr;
  if (page.Sessions) {
    sessions = Json::array();
    for (auto& s : *page.Sessions) {
      s.Running = running.count(s.ID) > 0;
      s.PendingApproval = pending.count(s.ID) > 0;
      sessions.push_back(s);
    }
  } else if (limit == 0) {
    sessions = Json::array();
  }
  writeJSON(w, 200, Json{{"sessions", sessions}, {"hasMore", page.HasMore}, {"totalCount", sessionCount(project)}});
}

void createSession(http::ResponseWriter& w, http::Request& r, const std::string& project) {
  int64_t maxCount = model::SessionSettings().MaxCount;
  if (maxCount > 0) {
    try {
      if (db::GetSessionCount(project) >= maxCount)
        return writeLocalizedErrorf(w, r, 409, "SessionLimitReached", i18n::Data{{"MaxCount", maxCount}});
    } catch (const std::exception&) {
    }
  }
  Json body;
  if (!readBody(w, r, body)) return;
  std::string askedAgent = textField(body, "agentId");
  auto agent = resolveAgentConfig(askedAgent);
  if (!agent) return writeLocalizedErrorf(w, r, 503, "NoAgentsAvailable");
  std::string agentID = askedAgent.empty() ? model::GetDefaultAgentID(model::DefaultAgentID()) : askedAgent;
  std::string source = askedAgent.empty() ? "default" : "user";
  std::string backend = agent->backend;
  if (backend.empty()) backend = textField(body, "backend");
  if (backend.empty()) backend = "codebuddy";
  std::string title = textField(body, "title");
  if (title.empty()) {
    try {
      auto same = db::GetSessions(project, backend);
      title = T(r, "NewSessionN", i18n::Data{{"N", int64_t(same.size()) + 1}});
    } catch (const std::exception&) {
      title = T(r, "NewSession");
    }
  }
  std::string sid;
  try {
    sid = db::CreateSession(project, backend, title, agentID, "", source, "chat");
  } catch (const std::exception& e) {
    return WriteError(w, Internal(e.what()));
  }
  setSessionID(w, r, sid);
  writeJSON(w, 200,
            Json{{"ok", true},
                 {"sessionId", sid},
                 {"backend", backend},
                 {"agentId", agentID},
                 {"sessionCount", sessionCount(project)},
                 {"title", title}});
}

void deleteSession(const SessionDeps& d, http::ResponseWriter& w, http::Request& r) {
  auto project = requireProject(w, r);
  if (!project) return;
  if (!requireMethod(w, r, {"DELETE"})) return;
  auto sid = requireSessionID(w, r);
  if (!sid) return;
  // Only a session of the cookie's project is stopped, disconnected or
  // deleted; any other id leaves everything as it is.
  if (db::GetSessionProjectPath(*sid) == *project) {
    if (d.Runtime && d.Runtime->IsSessionRunning(*sid)) {
      log::Info("cancelling running session before delete", {{"session_id", *sid}});
      d.Runtime->CancelSession(*sid);
    }
    std::string agentID = db::GetSessionAgentID(*sid);
    if (!agentID.empty() && d.CloseConn) {
      auto agent = model::LookupAgent(agentID);
      if (agent && !agent->AcpCommand.empty()) {
        log::Info("acp: closing connection for deleted session", {{"session_id", *sid}, {"agent_id", agentID}});
        auto close = d.CloseConn;
        std::thread([close, id = *sid] { close(id); }).detach();
      }
    }
    try {
      db::DeleteSession(*project, *sid);
    } catch (const std::exception& e) {
      return WriteError(w, Internal(e.what()));
    }
  }
  writeJSON(w, 200, Json{{"ok", true}, {"sessionCount", sessionCount(*project)}});
}

void updateSession(const SessionDeps& d, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"PATCH"})) return;
  auto project = requireProject(w, r);
  if (!project) return;
  auto sid = requireSessionID(w, r);
  if (!sid) return;
  Json body;
  if (!readBody(w, r, body)) return;
  if (db::GetSessionProjectPath(*sid) != *project) return writeLocalizedErrorf(w, r, 403, "AccessDenied");
  std::string transport = textField(body, "transport");
  // Only the two transports the chat knows; anything else would be stored
  // and break the session's next turn.
  if (!transport.empty() && transport != "cli" && transport != "acp-stdio")
    return writeLocalizedErrorf(w, r, 400, "InvalidTransport");
  auto conn = d.GetConn ? d.GetConn(*sid) : nullptr;
  for (const char* option : {"modeId", "thinkingEffort"}) {
    std::string v = textField(body, option);
    if (v.empty() || !conn) continue;
    std::string configID = std::string(option) == "modeId" ? "mode" : "thinkingEffort";
    // Bounded by its 10-second context; the answer does not wait for it.
    std::thread([conn, configID, v] {
      try {
        conn->SetSessionConfigOption(Context::WithTimeout(Context::Background(), std::chrono::seconds(10)), configID, v);
      } catch (const std::exception& e) {
        log::Warn("session update: config option failed", {{"config", configID}, {"error", e.what()}});
      }
    }).detach();
  }
  try {
    if (auto m = textField(body, "modelId"); !m.empty()) db::UpdateSessionModel(*sid, m);
    if (!transport.empty()) {
      db::UpdateSessionTransport(*sid, transport);
      if (transport == "cli" && d.CloseConn) d.CloseConn(*sid);
    }
    if (auto it = body.find("autoApprove"); it != body.end() && it->is_boolean()) {
      db::UpdateSessionAutoApprove(*sid, it->get<bool>());
      if (conn) conn->SetAutoApprove(it->get<bool>());
    }
  } catch (const std::exception& e) {
    log::Warn("session update failed", {{"session_id", *sid}, {"error", e.what()}});
  }
  writeJSON(w, 200, Json{{"ok", true}});
}

void writeForkError(http::ResponseWriter& w, const http::Request& r, const std::exception& e) {
  log::Error("handler: failed to fork session", {{"error", e.what()}});
  std::string msg = e.what();
  auto has = [&](const char* s) { return msg.find(s) != std::string::npos; };
  if (has("session limit"))
    return writeLocalizedErrorf(w, r, 409, "SessionLimitReached",
                                i18n::Data{{"MaxCount", model::SessionSettings().MaxCount}});
  if (has("not found in session") || has("must be a user message"))
    return writeLocalizedErrorf(w, r, 400, "InvalidForkPoint");
  if (has("not found")) return writeLocalizedErrorf(w, r, 404, "SessionNotFound");
  // Another project's session is refused like any access outside the
  // cookie's project.
  if (has("does not belong")) return writeLocalizedErrorf(w, r, 403, "AccessDenied");
  WriteError(w, Internal(msg));
}

void forkSession(http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"POST"})) return;
  auto project = requireProject(w, r);
  if (!project) return;
  auto sid = requireSessionID(w, r);
  if (!sid) return;
  Json body;
  if (!readBody(w, r, body)) return;
  std::string source = textField(body, "sessionId");
  if (source.empty()) source = *sid;
  int64_t before = 0;
  if (auto it = body.find("beforeMessageId"); it != body.end()) {
    if (!it->is_number_integer()) return writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
    before = it->get<int64_t>();
  }
  std::string title = buildForkTitle(r, source, before);
  std::string newID;
  try {
    newID = db::ForkSession(source, *project, title, before, model::SessionSettings().MaxCount);
  } catch (const std::exception& e) {
    return writeForkError(w, r, e);
  }
  setSessionID(w, r, newID);
  writeJSON(w, 200, Json{{"ok", true}, {"sessionId", newID}, {"sessionCount", sessionCount(*project)}});
}

void resumeSession(http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"POST"})) return;
  auto project = requireProject(w, r);
  if (!project) return;
  Json body;
  if (!readBody(w, r, body)) return;
  std::string sid = textField(body, "session_id");
  if (sid.empty()) return writeLocalizedErrorf(w, r, 400, "SessionIdRequired");
  auto row = db::ReadRow("SELECT project_path, deleted FROM chat_sessions WHERE id = ?", {sid});
  if (!row.Found()) {
    if (row.Err() && !row.Err()->NoRows()) return WriteError(w, Internal(row.Err()->what()));
    return writeLocalizedErrorf(w, r, 404, "SessionNotFound");
  }
  if (row.Text(0) != *project) return writeLocalizedErrorf(w, r, 403, "AccessDenied");
  if (row.Int(1) != 0) {
    int64_t maxCount = model::SessionSettings().MaxCount;
    try {
      if (maxCount > 0 && db::GetSessionCount(*project) + 1 > maxCount)
        return writeLocalizedErrorf(w, r, 409, "SessionLimitReached", i18n::Data{{"MaxCount", maxCount}});
      db::WriteExecContext(r.ctx, "UPDATE chat_sessions SET deleted = 0, updated_at = ? WHERE id = ?",
                           {sqlite::FormatDBTime(std::chrono::system_clock::now()), sid});
    } catch (const std::exception& e) {
      return WriteError(w, Internal("failed to restore session " + sid + ": " + e.what()));
    }
    log::Info("session restored from soft-delete", {{"session", sid}, {"project", *project}});
  } else {
    log::Info("session resume requested (already active)", {{"session", sid}, {"project", *project}});
  }
  writeJSON(w, 200, Json{{"ok", true}, {"session_id", sid}});
}

// Imports an agent-kept session as a chat session. A second import of the
// same agent session in the same project reuses the chat session of the
// first (restored when deleted): its messages are replaced by the new replay
// in one transaction, and no chat session is ever removed.
void loadAgentSession(const SessionDeps& d, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"POST"})) return;
  auto project = requireProject(w, r);
  if (!project) return;
  Json body;
  if (!readBody(w, r, body)) return;
  std::string agentID = textField(body, "agentId"), acpSID = textField(body, "acpSessionId");
  if (agentID.empty() || acpSID.empty()) return writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
  auto agent = model::LookupAgent(agentID);
  if (!agent) return writeLocalizedErrorf(w, r, 404, "AgentNotFound");
  if (agent->AcpCommand.empty()) return writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
  if (!d.CanLoadSessions || !d.CanLoadSessions(agentID) || !d.LoadConn)
    return writeLocalizedErrorf(w, r, 501, "NotImplemented");

  std::string source = "acp:" + acpSID;
  auto earlier = db::ReadRow(
      "SELECT id, deleted FROM chat_sessions WHERE source_session_id = ? AND project_path = ? AND "
      "session_type = 'chat' ORDER BY deleted ASC, updated_at DESC LIMIT 1",
      {source, *project});
  if (!earlier.Found() && earlier.Err() && !earlier.Err()->NoRows()) {
    log::Error("handler: failed to check existing ACP session", {{"error", earlier.Err()->what()}});
    return writeLocalizedErrorf(w, r, 500, "InternalError");
  }
  std::string sid;
  bool reused = earlier.Found();
  bool wasDeleted = reused && earlier.Int(1) != 0;
  if (reused) {
    sid = earlier.Text(0);
    log::Info("handler: reusing earlier import for ACP reload",
              {{"session", sid}, {"acp_sid", acpSID}, {"was_deleted", wasDeleted}});
    if (d.CloseConn) d.CloseConn(sid);  // the reload starts from a fresh agent process
  } else {
    try {
      sid = db::CreateSession(*project, agent->Backend, "", agentID, "", "default", "chat");
    } catch (const std::exception& e) {
      log::Error("handler: failed to create session for acp-load", {{"error", e.what()}});
      return writeLocalizedErrorf(w, r, 500, "InternalError");
    }
    try {
      db::UpdateSessionSourceID(sid, source);
    } catch (const std::exception& e) {
      log::Warn("handler: failed to update source_session_id", {{"error", e.what()}});
    }
  }
  try {
    db::UpdateSessionTransport(sid, "acp-stdio");
  } catch (const std::exception& e) {
    log::Warn("handler: failed to update transport for acp-load session", {{"error", e.what()}});
  }

  auto res = d.LoadConn(r.ctx, *agent, sid, acpSID, *project);
  if (res.Error) {
    log::Error("handler: LoadSession failed", {{"agent", agentID}, {"acp_sid", acpSID}, {"error", res.Error.Msg}});
    // A new import that failed is hidden again; an earlier import stays as
    // it was.
    if (!reused) db::DeleteSession(*project, sid);
    if (d.CloseConn) d.CloseConn(sid);
    if (ai::acp::IsACPResourceNotFound(res.Error)) return writeLocalizedErrorf(w, r, 404, "ACPSessionNotFound");
    return writeLocalizedErrorf(w, r, 500, "InternalError");
  }
  std::vector<nlohmann::json> updates;
  if (res.Conn) {
    if (auto client = res.Conn->GetClient()) {
      std::this_thread::sleep_for(d.ReplaySettle);
      for (auto& n : client->GetAndClearLoadSessionBuf()) updates.push_back(std::move(n.Update));
    }
    res.Conn->ClearLoadSessionActive();
  }
  auto messages = chat::FoldReplay(updates);

  try {
    auto tx = db::WriteBegin();
    if (reused && !messages.empty()) tx.Exec("DELETE FROM chat_history WHERE session_id = ?", {sid});
    for (const auto& m : messages)
      tx.Exec(
          "INSERT INTO chat_history (project_path, role, content, files, session_id, backend, streaming, indexed) "
          "VALUES (?, ?, ?, NULL, ?, ?, 0, 0)",
          {*project, m.Role, m.Content, sid, agent->Backend});
    if (wasDeleted)
      tx.Exec("UPDATE chat_sessions SET deleted = 0, updated_at = ? WHERE id = ?",
              {sqlite::FormatDBTime(std::chrono::system_clock::now()), sid});
    tx.Commit();
  } catch (const std::exception& e) {
    log::Error("handler: failed to save LoadSession replay message", {{"error", e.what()}});
  }
  for (const auto& m : messages) {
    if (m.Role != "user") continue;
    std::string text = model::ExtractPlainText(m.Content);
    if (!text.empty()) {
      try {
        db::UpdateSessionTitle(sid, chat::CutTitle(text));
      } catch (const std::exception& e) {
        log::Warn("handler: failed to set title for acp-load session", {{"error", e.what()}});
      }
    }
    break;
  }
  log::Info("handler: acp-load completed", {{"session_id", sid},
                                            {"agent", agentID},
                                            {"acp_sid", acpSID},
                                            {"messages", int64_t(messages.size())}});
  writeJSON(w, 200, Json{{"sessionId", sid}});
}

}  // namespace

std::string NormalizeCursor(std::string c) {
  for (auto& ch : c)
    if (ch == 'T') ch = ' ';
  if (!c.empty() && c.back() == 'Z') c.pop_back();
  if (c.size() >= 6 && c.compare(c.size() - 6, 6, "+00:00") == 0) c.resize(c.size() - 6);
  return c;
}

std::string buildForkTitle(const http::Request& r, const std::string& sourceID, int64_t forkMessageID) {
  std::string prefix = T(r, "ForkPrefix");
  if (forkMessageID > 0) {
    std::string text;
    try {
      text = db::GetMessageContent(forkMessageID, sourceID);
    } catch (const std::exception& e) {
      log::Warn("handler: failed to get message content for fork title",
                {{"message_id", forkMessageID}, {"error", e.what()}});
    }
    if (!text.empty()) {
      return prefix + chat::CutTitle(text);
    }
  }
  std::string title;
  try {
    title = db::GetSessionTitle(sourceID);
  } catch (const std::exception&) {
  }
  if (title.empty()) title = T(r, "Session");
  return prefix + title;
}

Routes SessionRoutes(SessionDeps deps) {
  auto d = std::make_shared<SessionDeps>(std::move(deps));
  Routes routes = HistoryRoutes();
  Routes own = {
      {"/api/ai/sessions", RouteKind::Gated,
       [d](http::ResponseWriter& w, http::Request& r) {
         auto project = requireProject(w, r);
         if (!project) return;
         if (r.method == "GET") return listSessions(*d, w, r, *project);
         if (r.method == "POST") return createSession(w, r, *project);
         writeLocalizedErrorf(w, r, 405, "MethodNotAllowed");
       }},
      {"/api/ai/session/delete", RouteKind::Gated,
       [d](http::ResponseWriter& w, http::Request& r) { deleteSession(*d, w, r); }},
      {"/api/ai/session/update", RouteKind::Gated,
       [d](http::ResponseWriter& w, http::Request& r) { updateSession(*d, w, r); }},
      {"/api/ai/session/fork", RouteKind::Gated, [](http::ResponseWriter& w, http::Request& r) { forkSession(w, r); }},
      {"/api/ai/session/resume", RouteKind::Gated,
       [](http::ResponseWriter& w, http::Request& r) { resumeSession(w, r); }},
      {"/api/ai/session/acp-load", RouteKind::Gated,
       [d](http::ResponseWriter& w, http::Request& r) { loadAgentSession(*d, w, r); }},
  };
  routes.insert(routes.end(), own.begin(), own.end());
  for (auto& q : QuickSendRoutes()) routes.push_back(std::move(q));
  return routes;
}

}  // namespace fl::handler
