/*
 * Answers the requests that list, create, change, delete, fork, restore and import the chat
 * sessions of one project. SessionRoutes, at the end, binds each path to a free function and hands
 * several of them one shared SessionDeps, which reaches the live side: running turns, agent
 * connections and background threads. The stored side is the request's database. A handler settles
 * project, session id and body first, through helpers that write the error answer themselves, so a
 * failed check is followed by a plain return. Changes to stored rows come after these checks, and
 * each session's owner is compared with the project before anything of it changes; for a fork that
 * comparison is left to db::ForkSession.
 */
#include "handler/sessions.h"

#include <thread>

#include "handler/chat.h"
#include "handler/helpers.h"
#include "handler/json.h"
#include "log/log.h"
#include "model/agent.h"
#include "model/settings.h"
#include "db/chat_store.h"
#include "db/session_fork.h"
#include "chat/acp_import.h"
#include "core/strings.h"
#include "ai/acp/client.h"
#include "ai/acp/common.h"

namespace fl::handler {

namespace {

constexpr size_t kMaxBody = kJSONBodyLimit;
// Longer names would not fit any list; the session list shows about 40.
constexpr size_t kSessionTitleMax = 200;

// After true, out is an object, so callers can look up keys without testing its type again. An
// empty body and a literal null both become {}, while an array such as [1] is answered with 400.
// The caller must pass a null out, because an empty body leaves it untouched until the last step.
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

// A missing key, a null and a value of another type all read as "", so a caller cannot tell them
// from a blank field. A title sent as a number is therefore ignored rather than refused.
std::string textField(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A count that cannot be read becomes 0, so an answer about work already done still goes out.
int64_t sessionCount(const http::Request& r, const std::string& project) { return db::GetSessionCount(DatabaseOf(r), project).value_or(0); }

// Joins two sources: the stored page gives the rows, and the runtime and the approval callback
// give the two live flags that are set on each row just before it is serialized.
void listSessions(const SessionDeps& d, http::ResponseWriter& w, http::Request& r, const std::string& project) {
  int64_t limit = 0;
  // stoll throws on an empty, non-numeric or overflowing text, and each of these leaves limit at
  // 0, which stands for a request without a page size. It stops at the first character that is no
  // digit, so "20abc" gives 20.
  try {
    limit = std::stoll(r.Query("limit"));
  } catch (const std::exception&) {
  }
  if (limit < 1) limit = 0;
  std::string cursor = NormalizeCursor(r.Query("cursor"));
  std::string cursorID = r.Query("cursor_id");
  // The cursor counts only as a pair. A time without an id, or an id without a time, is treated as
  // no cursor at all.
  if (cursor.empty() || cursorID.empty()) cursor.clear(), cursorID.clear();
  // The limit is cut down while still 64 bits wide: 5000000000 becomes 2147483647 instead of
  // wrapping when it is narrowed to int.
  auto got = db::GetSessionsPaged(DatabaseOf(r), project, "", int(std::min<int64_t>(limit, INT32_MAX)), cursor, cursorID);
  if (!got) {
    log::Error("failed to load sessions", {{"error", got.error()}});
    return WriteError(w, Internal(got.error()));
  }
  db::SessionPage& page = *got;
  // The running and waiting ids are fetched once for the whole page, so each row costs a set
  // lookup and not another call. When the runtime or the callback is absent its set is empty and
  // no row is marked.
  std::vector<std::string> runningList = d.Runtime ? d.Runtime->GetRunningSessionIDs() : std::vector<std::string>{};
  std::set<std::string> running(runningList.begin(), runningList.end());
  std::set<std::string> pending = d.PendingApproval ? d.PendingApproval() : std::set<std::string>{};
  // The JSON value has two empty forms. When the page carries no list, a request with a limit gets
  // null and one without a limit gets [].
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
  writeJSON(w, 200, Json{{"sessions", sessions}, {"hasMore", page.HasMore}, {"totalCount", sessionCount(r, project)}});
}

// The session limit is tested before the body is read. Agent, backend and title are then settled
// in that order, because the default title depends on the backend and the backend on the agent.
void createSession(http::ResponseWriter& w, http::Request& r, const std::string& project) {
  int64_t maxCount = model::SettingsOf(r).SessionSettings().MaxCount;
  // Zero or less means no limit. With a limit of 10, nine stored sessions let a new one through
  // and ten give 409. A count that fails does not block the creation.
  if (maxCount > 0) {
    if (auto n = db::GetSessionCount(DatabaseOf(r), project); n && *n >= maxCount)
      return writeLocalizedErrorf(w, r, 409, "SessionLimitReached", i18n::Data{{"MaxCount", maxCount}});
  }
  Json body;
  if (!readBody(w, r, body)) return;
  std::string askedAgent = textField(body, "agentId");
  auto agent = resolveAgentConfig(askedAgent, model::SettingsOf(r).DefaultAgentID());
  if (!agent) return writeLocalizedErrorf(w, r, 503, "NoAgentsAvailable");
  // The agent was resolved above from the same two ids; this works out which id to store, and
  // source records whether the request named it or the default was taken.
  std::string agentID = askedAgent.empty() ? model::GetDefaultAgentID(model::SettingsOf(r).DefaultAgentID()) : askedAgent;
  std::string source = askedAgent.empty() ? "default" : "user";
  // The agent's own backend wins over the one in the body, which is used only when the agent has
  // none.
  std::string backend = agent->backend;
  if (backend.empty()) backend = textField(body, "backend");
  if (backend.empty()) backend = "codebuddy";
  std::string title = textField(body, "title");
  if (title.empty()) {
    // The number is the count of this project's sessions on the same backend plus one: three
    // sessions give N = 4. If they cannot be read, the title goes without a number.
    if (auto same = db::GetSessions(DatabaseOf(r), project, backend))
      title = T(r, "NewSessionN", i18n::Data{{"N", int64_t(same->size()) + 1}});
    else
      title = T(r, "NewSession");
  }
  auto created = db::CreateSession(DatabaseOf(r), project, backend, title, agentID, "", source, "chat");
  if (!created) return WriteError(w, Internal(created.error()));
  std::string sid = *created;
  // Called before the body is written, since anything put in the response header has to go ahead
  // of it.
  setSessionID(w, r, sid);
  writeJSON(w, 200,
            Json{{"ok", true},
                 {"sessionId", sid},
                 {"backend", backend},
                 {"agentId", agentID},
                 {"sessionCount", sessionCount(r, project)},
                 {"title", title}});
}

// On the App's joined threads when it gave them, else at once.
void runInBackground(const SessionDeps& d, std::string name, std::function<void()> fn) {
  // With Background set, fn may run after the handler has returned, so it must own what it
  // captures and not refer to locals of the request. Without it, the answer waits until fn is
  // done.
  if (d.Background) d.Background->Spawn(std::move(name), std::move(fn));
  else fn();
}

// Stops the run, then drops the agent connection, then deletes the row. An id that is not stored
// skips these steps and still gets a 200 with the current count, so repeating a delete does no
// harm.
void deleteSession(const SessionDeps& d, http::ResponseWriter& w, http::Request& r) {
  auto project = requireProject(w, r);
  if (!project) return;
  if (!requireMethod(w, r, {"DELETE"})) return;
  auto sid = requireSessionID(w, r);
  if (!sid) return;
  // Only a session of the cookie's project is stopped, disconnected or
  // deleted; another project's session is refused like on every other
  // route, and an unknown id leaves everything as it is.
  std::string owner = db::GetSessionProjectPath(DatabaseOf(r), *sid);
  if (!owner.empty() && owner != *project) return writeLocalizedErrorf(w, r, 403, "AccessDenied");
  if (owner == *project) {
    if (d.Runtime && d.Runtime->IsSessionRunning(*sid)) {
      log::Info("cancelling running session before delete", {{"session_id", *sid}});
      d.Runtime->CancelSession(*sid);
    }
    // Looked up ahead of the delete below, while the session's row is still in place.
    std::string agentID = db::GetSessionAgentID(DatabaseOf(r), *sid);
    if (!agentID.empty() && d.CloseConn) {
      auto agent = model::LookupAgent(agentID);
      // Only an agent with an ACP command is talked to over a protocol connection, so for others
      // there is nothing to close.
      if (agent && !agent->AcpCommand.empty()) {
        log::Info("acp: closing connection for deleted session", {{"session_id", *sid}, {"agent_id", agentID}});
        // The callback and the id are copied into the job because sid is gone once this function
        // returns.
        runInBackground(d, "acp close", [close = d.CloseConn, id = *sid] { close(id); });
      }
    }
    if (auto st = db::DeleteSession(DatabaseOf(r), *project, *sid); !st) return WriteError(w, Internal(st.error()));
  }
  writeJSON(w, 200, Json{{"ok", true}, {"sessionCount", sessionCount(r, *project)}});
}

// Checks everything that can be refused first, then changes the live connection and the stored
// row. From there on a failure is logged and the answer stays 200.
void updateSession(const SessionDeps& d, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"PATCH"})) return;
  auto project = requireProject(w, r);
  if (!project) return;
  auto sid = requireSessionID(w, r);
  if (!sid) return;
  Json body;
  if (!readBody(w, r, body)) return;
  // Stricter than deleteSession: an unknown id has an empty owner, which differs from the project,
  // so it is answered with 403 here.
  if (db::GetSessionProjectPath(DatabaseOf(r), *sid) != *project) return writeLocalizedErrorf(w, r, 403, "AccessDenied");
  std::string transport = textField(body, "transport");
  // Only the two transports the chat knows; anything else would be stored
  // and break the session's next turn.
  if (!transport.empty() && transport != "cli" && transport != "acp-stdio")
    return writeLocalizedErrorf(w, r, 400, "InvalidTransport");
  // A rename: blank means "no change", like the other fields.
  std::string title = TrimSpace(textField(body, "title"));
  // Counted in characters, not bytes: 200 characters of three UTF-8 bytes each pass although they
  // take 600 bytes. Exactly 200 is still allowed.
  if (RuneCount(title) > kSessionTitleMax)
    return writeLocalizedErrorf(w, r, 400, "TextTooLong", i18n::Data{{"MaxChars", int64_t(kSessionTitleMax)}});
  // Null when the session has no live connection. The mode and effort options are then skipped, as
  // this function sends them to the connection and does not store them.
  auto conn = d.GetConn ? d.GetConn(*sid) : nullptr;
  for (const char* option : {"modeId", "thinkingEffort"}) {
    std::string v = textField(body, option);
    if (v.empty() || !conn) continue;
    // The request's field name and the agent's option name differ for the mode: "modeId" is sent
    // as "mode", while "thinkingEffort" keeps its name.
    std::string configID = std::string(option) == "modeId" ? "mode" : "thinkingEffort";
    // Bounded by its 10-second context; the answer does not wait for it.
    runInBackground(d, "session option", [conn, configID, v] {
      // Caught inside the job: when it runs inline, an exception would otherwise leave
      // updateSession before the stored fields below are written.
      try {
        conn->SetSessionConfigOption(Context::WithTimeout(Context::Background(), std::chrono::seconds(10)), configID, v);
      } catch (const std::exception& e) {
        log::Warn("session update: config option failed", {{"config", configID}, {"error", e.what()}});
      }
    });
  }
  // The first failed write stops the later ones.
  auto apply = [&]() -> Status {
    if (!title.empty())
      if (auto st = db::UpdateSessionTitle(DatabaseOf(r), *sid, title); !st) return st;
    if (auto m = textField(body, "modelId"); !m.empty())
      if (auto st = db::UpdateSessionModel(DatabaseOf(r), *sid, m); !st) return st;
    if (!transport.empty()) {
      if (auto st = db::UpdateSessionTransport(DatabaseOf(r), *sid, transport); !st) return st;
      // Closed once the new transport is stored, so a failed write leaves the agent connection as
      // it was.
      if (transport == "cli" && d.CloseConn) d.CloseConn(*sid);
    }
    // Looked up directly and not through textField because false is a real value here: an absent
    // key means no change, false switches approval off. A value that is no boolean is ignored.
    if (auto it = body.find("autoApprove"); it != body.end() && it->is_boolean()) {
      if (auto st = db::UpdateSessionAutoApprove(DatabaseOf(r), *sid, it->get<bool>()); !st) return st;
      // The live connection follows the stored value, so a failed write leaves both at the old
      // setting.
      if (conn) conn->SetAutoApprove(it->get<bool>());
    }
    return Ok();
  };
  if (auto st = apply(); !st) log::Warn("session update failed", {{"session_id", *sid}, {"error", st.error()}});
  writeJSON(w, 200, Json{{"ok", true}});
}

// Picks the status by searching the error text of db::ForkSession, so the phrases here must stay
// in step with the messages there. A text that matches none of them becomes a 500.
void writeForkError(http::ResponseWriter& w, const http::Request& r, const std::string& msg) {
  log::Error("handler: failed to fork session", {{"error", msg}});
  auto has = [&](const char* s) { return msg.find(s) != std::string::npos; };
  if (has("session limit"))
    return writeLocalizedErrorf(w, r, 409, "SessionLimitReached",
                                i18n::Data{{"MaxCount", model::SettingsOf(r).SessionSettings().MaxCount}});
  // Tested before the plain "not found" below, which is part of this phrase too; the other way
  // round, a bad fork point would be reported as a missing session.
  if (has("not found in session") || has("must be a user message"))
    return writeLocalizedErrorf(w, r, 400, "InvalidForkPoint");
  if (has("not found")) return writeLocalizedErrorf(w, r, 404, "SessionNotFound");
  // Another project's session is refused like any access outside the
  // cookie's project.
  if (has("does not belong")) return writeLocalizedErrorf(w, r, 403, "AccessDenied");
  WriteError(w, Internal(msg));
}

// A "sessionId" in the body names the session to fork, otherwise the request's own session is
// used. Its owner is not compared here: db::ForkSession gets the project, and its refusal comes
// back as text that writeForkError turns into 403.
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
  // Zero stands for no fork point and is passed on as such. Once the key is present it must hold
  // an integer, so 12.5 and even null are answered with 400.
  int64_t before = 0;
  if (auto it = body.find("beforeMessageId"); it != body.end()) {
    if (!it->is_number_integer()) return writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
    before = it->get<int64_t>();
  }
  std::string title = buildForkTitle(r, source, before);
  auto forked = db::ForkSession(DatabaseOf(r), source, *project, title, before, model::SettingsOf(r).SessionSettings().MaxCount);
  if (!forked) return writeForkError(w, r, forked.error());
  std::string newID = *forked;
  setSessionID(w, r, newID);
  writeJSON(w, 200, Json{{"ok", true}, {"sessionId", newID}, {"sessionCount", sessionCount(r, *project)}});
}

// Takes the id from "session_id" in the body, not from the request's current session. Resuming a
// session that is not deleted changes nothing and gets the same answer as a restore.
void resumeSession(http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"POST"})) return;
  auto project = requireProject(w, r);
  if (!project) return;
  Json body;
  if (!readBody(w, r, body)) return;
  std::string sid = textField(body, "session_id");
  if (sid.empty()) return writeLocalizedErrorf(w, r, 400, "SessionIdRequired");
  auto state = db::GetSessionState(DatabaseOf(r), sid);
  if (!state) return WriteError(w, Internal(state.error()));
  // Two levels of result: the outer one failed when the lookup itself went wrong (500), the inner
  // one is empty when there is no such session (404).
  if (!*state) return writeLocalizedErrorf(w, r, 404, "SessionNotFound");
  if ((*state)->ProjectPath != *project) return writeLocalizedErrorf(w, r, 403, "AccessDenied");
  if ((*state)->Deleted) {
    int64_t maxCount = model::SettingsOf(r).SessionSettings().MaxCount;
    if (maxCount > 0) {
      auto n = db::GetSessionCount(DatabaseOf(r), *project);
      if (!n) return WriteError(w, Internal("failed to restore session " + sid + ": " + n.error()));
      // A restored session counts again, so it is added before comparing: with a limit of 10, nine
      // active sessions allow it and ten do not. Unlike in createSession, a failed count stops the
      // request.
      if (*n + 1 > maxCount)
        return writeLocalizedErrorf(w, r, 409, "SessionLimitReached", i18n::Data{{"MaxCount", maxCount}});
    }
    if (auto st = db::RestoreSession(DatabaseOf(r), sid, r.ctx); !st)
      return WriteError(w, Internal("failed to restore session " + sid + ": " + st.error()));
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
  // Asked before any row is created, so an agent that cannot load sessions leaves no empty chat
  // session behind.
  if (!d.CanLoadSessions || !d.CanLoadSessions(agentID) || !d.LoadConn)
    return writeLocalizedErrorf(w, r, 501, "NotImplemented");

  // This prefixed id is both what a new import stores and what the search for an earlier import
  // uses, so "abc" is kept and found as "acp:abc". Changing the form would cut off the imports
  // already stored.
  std::string source = "acp:" + acpSID;
  auto earlier = db::FindImportedSession(DatabaseOf(r), source, *project);
  if (!earlier) {
    log::Error("handler: failed to check existing ACP session", {{"error", earlier.error()}});
    return writeLocalizedErrorf(w, r, 500, "InternalError");
  }
  std::string sid;
  bool reused = earlier->has_value();
  bool wasDeleted = reused && (*earlier)->Deleted;
  if (reused) {
    sid = (*earlier)->ID;
    log::Info("handler: reusing earlier import for ACP reload",
              {{"session", sid}, {"acp_sid", acpSID}, {"was_deleted", wasDeleted}});
    if (d.CloseConn) d.CloseConn(sid);  // the reload starts from a fresh agent process
  } else {
    // Created without a title; the first user message of the replay supplies one further down.
    auto created = db::CreateSession(DatabaseOf(r), *project, agent->Backend, "", agentID, "", "default", "chat");
    if (!created) {
      log::Error("handler: failed to create session for acp-load", {{"error", created.error()}});
      return writeLocalizedErrorf(w, r, 500, "InternalError");
    }
    sid = *created;
    // Links the row to the agent's session. A row without this id is not found by the next import,
    // which would then create another one.
    if (auto st = db::UpdateSessionSourceID(DatabaseOf(r), sid, source); !st)
      log::Warn("handler: failed to update source_session_id", {{"error", st.error()}});
  }
  if (auto st = db::UpdateSessionTransport(DatabaseOf(r), sid, "acp-stdio"); !st)
    log::Warn("handler: failed to update transport for acp-load session", {{"error", st.error()}});

  auto res = d.LoadConn(r.ctx, *agent, sid, acpSID, *project);
  if (res.Error) {
    log::Error("handler: LoadSession failed", {{"agent", agentID}, {"acp_sid", acpSID}, {"error", res.Error.Msg}});
    // A new import that failed is hidden again; an earlier import stays as
    // it was.
    if (!reused) (void)db::DeleteSession(DatabaseOf(r), *project, sid);
    // Done for new and reused sessions alike, so no agent process from the failed load stays
    // attached to the session.
    if (d.CloseConn) d.CloseConn(sid);
    if (ai::acp::IsACPResourceNotFound(res.Error)) return writeLocalizedErrorf(w, r, 404, "ACPSessionNotFound");
    return writeLocalizedErrorf(w, r, 500, "InternalError");
  }
  std::vector<nlohmann::json> updates;
  if (res.Conn) {
    if (auto client = res.Conn->GetClient()) {
      // The last notifications may arrive after LoadConn has returned. The buffer is emptied once,
      // right after this wait, so whatever comes later is not part of the import. The request is
      // held up for the whole time.
      std::this_thread::sleep_for(d.ReplaySettle);
      for (auto& n : client->GetAndClearLoadSessionBuf()) updates.push_back(std::move(n.Update));
    }
    // Comes after the buffer has been taken, and also runs when the connection has no client.
    res.Conn->ClearLoadSessionActive();
  }
  auto messages = chat::FoldReplay(updates);

  std::vector<db::ReplayedMessage> replay;
  for (const auto& m : messages) replay.push_back({m.Role, m.Content});
  // The two flags tell the store whether to replace the messages of an earlier import and whether
  // to bring back a deleted session.
  if (auto st = db::SaveReplayedMessages(DatabaseOf(r), sid, *project, agent->Backend, replay, reused, wasDeleted); !st)
    log::Error("handler: failed to save LoadSession replay message", {{"error", st.error()}});
  // Only the first user message can give the title. If it has no plain text the loop still ends
  // and the title stays as it was. A repeated import sets the title again, over a rename made in
  // between.
  for (const auto& m : messages) {
    if (m.Role != "user") continue;
    std::string text = model::ExtractPlainText(m.Content);
    if (!text.empty()) {
      if (auto st = db::UpdateSessionTitle(DatabaseOf(r), sid, chat::CutTitle(text)); !st)
        log::Warn("handler: failed to set title for acp-load session", {{"error", st.error()}});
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

// Works on the text alone and checks no date. Digits and fractions of a second stay, and so does
// an offset other than zero: "+02:00" is neither removed nor converted.
std::string NormalizeCursor(std::string c) {
  for (auto& ch : c)
    if (ch == 'T') ch = ' ';
  if (!c.empty() && c.back() == 'Z') c.pop_back();
  // The length test comes first because size() - 6 would wrap around on a shorter text and make
  // compare throw.
  if (c.size() >= 6 && c.compare(c.size() - 6, 6, "+00:00") == 0) c.resize(c.size() - 6);
  return c;
}

// Tries the text of the fork message, then the source session's title, then a translated fallback
// word, and takes the first that is not empty.
std::string buildForkTitle(const http::Request& r, const std::string& sourceID, int64_t forkMessageID) {
  // The prefix is in the language of this request, and titled compares against that same text.
  std::string prefix = T(r, "ForkPrefix");
  // A fork of a fork keeps one prefix, not "[Fork] [Fork] ...".
  auto titled = [&](const std::string& text) { return text.rfind(prefix, 0) == 0 ? text : prefix + text; };
  // With id 0 the message is not looked up. A failed read or a message without text falls through
  // to the session title, so a title problem never stops the fork.
  if (forkMessageID > 0) {
    std::string text;
    if (auto got = db::GetMessageContent(DatabaseOf(r), forkMessageID, sourceID))
      text = *got;
    else
      log::Warn("handler: failed to get message content for fork title",
                {{"message_id", forkMessageID}, {"error", got.error()}});
    if (!text.empty()) {
      return titled(chat::CutTitle(text));
    }
  }
  std::string title = db::GetSessionTitle(DatabaseOf(r), sourceID).value_or("");
  if (title.empty()) title = T(r, "Session");
  return titled(title);
}

Routes SessionRoutes(SessionDeps deps) {
  // The handlers run long after this function has returned, so the routes that need deps share
  // ownership of one copy. Fork and resume work on the request alone and capture nothing.
  auto d = std::make_shared<SessionDeps>(std::move(deps));
  Routes routes = HistoryRoutes();
  Routes own = {
      {"/api/ai/sessions", RouteKind::Gated,
       [d](http::ResponseWriter& w, http::Request& r) {
         // One path serves two methods, so the project is settled here once and passed to both.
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
