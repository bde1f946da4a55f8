#include "handler/sessions.h"

#include <thread>

#include "handler/chat.h"
#include "handler/helpers.h"
#include "handler/json.h"
#include "log/log.h"
#include "model/agent.h"
#include "model/config.h"
#include "service/chat_store.h"
#include "service/session_fork.h"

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
  if (!transport.empty() && transport != "cli" && transport != "acp-stdio")
    return writeLocalizedErrorf(w, r, 400, "InvalidTransport", i18n::Data{{"Transport", transport}});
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
      // Cut at 50 code points, never inside a UTF-8 sequence.
      size_t pos = 0, n = 0;
      while (pos < text.size() && n < 50) {
        ++pos;
        while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
        ++n;
      }
      return prefix + (pos < text.size() ? text.substr(0, pos) + "..." : text);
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
  };
  routes.insert(routes.end(), own.begin(), own.end());
  for (auto& q : QuickSendRoutes()) routes.push_back(std::move(q));
  return routes;
}

}  // namespace fl::handler
