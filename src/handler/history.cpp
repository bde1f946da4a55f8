// The history API: a session's whole history, storing a message without a
// turn, the message count, the user-message index, editing a message and a
// stored tool call's full record. Every handler stays inside the cookie's
// project.
#include "handler/chat.h"
#include "handler/helpers.h"
#include "handler/json.h"
#include "handler/sessions.h"
#include "log/log.h"
#include "model/agent.h"
#include "model/settings.h"
#include "db/chat_store.h"
#include "db/tool_calls.h"

namespace fl::handler {

namespace {

constexpr size_t kMaxBody = kJSONBodyLimit;
// Messages read and encoded at a time by the whole-history answer.
constexpr int kHistoryPageRows = 50;

// 0 when the session is usable; otherwise the status written.
int checkScope(http::ResponseWriter& w, const http::Request& r, const std::string& project, const std::string& sid,
               int deletedStatus) {
  // An empty id and a session of another project get the same 403, so the answer does not reveal
  // which ids exist elsewhere.
  if (sid.empty() || db::GetSessionProjectPath(DatabaseOf(r), sid) != project) {
    writeLocalizedErrorf(w, r, 403, "AccessDenied");
    return 403;
  }
  // A session without a backend counts as deleted. The caller chooses the status for that: reading
  // uses 404, storing a message uses 400.
  if (db::GetSessionBackend(DatabaseOf(r), sid).empty()) {
    writeLocalizedErrorf(w, r, deletedStatus, "SessionNotFound");
    return deletedStatus;
  }
  return 0;
}

// The whole history as {"messages":[...],"sessionId":...}, the same bytes as
// one encoded object, but read and sent a page at a time: a session of any
// length costs one page of memory. Sending starts with the first page, so a
// failure before it is an ordinary error answer; one after it (rare: the
// database failing between two pages) can only end the answer early.
void writeHistory(http::ResponseWriter& w, const http::Request& r, const std::string& project, const std::string& sid) {
  bool started = false;
  // Sends the status line and returns the opening text. It is called late, by whichever write
  // comes first, because after WriteHeader the answer can no longer become an error.
  auto begin = [&] {
    started = true;
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    return std::string("{\"messages\":[");
  };
  // Kept across pages, unlike out, so commas also join the pages: a page of m1 and m2 followed by
  // a page of m3 gives "m1,m2" and then ",m3".
  bool first = true;
  auto st = db::ForEachChatHistoryPage(DatabaseOf(r), project, sid, kHistoryPageRows, [&](std::vector<model::ChatMessage>& page) {
    std::string out = started ? std::string() : begin();
    for (const auto& m : page) {
      if (!first) out += ',';
      first = false;
      out += EncodeJSON(Json(m));
    }
    // A short write or a failed flush returns false, which tells the page reader that sending did
    // not succeed.
    return w.Write(out) == out.size() && w.Flush();
  });
  if (!st) {
    log::Error("failed to read chat history", {{"session", sid}, {"err", st.error()}});
    // Once sending has begun a second answer would corrupt the first. The JSON is left unclosed
    // instead, so a client cannot take it for a complete history.
    if (!started) WriteError(w, Internal(st.error()));
    return;
  }
  // With no message sent so far the opening is written here, and an empty history becomes
  // {"messages":[],"sessionId":...}.
  std::string out = started ? std::string() : begin();
  out += "],\"sessionId\":" + EncodeJSON(Json(sid)) + "}\n";
  w.Write(out);
}

void historyGet(http::ResponseWriter& w, http::Request& r, const std::string& project) {
  std::string sid = r.Query("session_id");
  // The query was already empty, so what this call can add is the cookie's session.
  if (sid.empty()) sid = getSessionID(r);
  if (sid.empty()) {
    // With no session named, the first one listed for the project is used; a project without
    // sessions gets a new one, which means this GET can write to the database.
    auto list = db::GetSessions(DatabaseOf(r), project, "");
    if (!list) return WriteError(w, Internal(list.error()));
    if (!list->empty()) {
      sid = list->front().ID;
    } else {
      std::string agentID = model::GetDefaultAgentID(model::SettingsOf(r).DefaultAgentID());
      auto agent = resolveAgentConfig(agentID, model::SettingsOf(r).DefaultAgentID());
      // Tested before CreateSession, so a setup without agents leaves no session behind.
      if (!agent) return writeLocalizedErrorf(w, r, 503, "NoAgentsAvailable");
      auto created = db::CreateSession(DatabaseOf(r), project, agent->backend, T(r, "NewSession"), agentID, "", "default", "chat");
      if (!created) return WriteError(w, Internal(created.error()));
      sid = *created;
    }
    // Must stay ahead of writeHistory, which sends the response header together with its first
    // page.
    setSessionID(w, r, sid);
  }
  // Applies to each way of finding the session, since an id from the query or the cookie may
  // belong to another project.
  if (checkScope(w, r, project, sid, 404)) return;
  writeHistory(w, r, project, sid);
}

void historyPost(http::ResponseWriter& w, http::Request& r, const std::string& project) {
  std::string raw;
  Json body;
  if (!r.ReadAll(raw, kMaxBody) || !ParseFirstJSON(raw, body) || !body.is_object())
    return writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
  // A missing field and one of the wrong type both read as "". For role that leads to
  // "InvalidRole", for content to an empty message.
  auto text = [&](const char* k) {
    auto it = body.find(k);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::vector<std::string> files;
  // Missing and null both mean no files. Unlike the text fields, a wrong type here refuses the
  // request, and this happens before anything is stored.
  if (auto it = body.find("files"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
    for (const auto& f : *it) {
      if (!f.is_string()) return writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
      files.push_back(f.get<std::string>());
    }
  }
  std::string role = text("role");
  if (role != "user" && role != "assistant") return writeLocalizedErrorf(w, r, 400, "InvalidRole");
  std::string sid = text("session_id");
  if (sid.empty()) sid = getSessionID(r);
  if (checkScope(w, r, project, sid, 400)) return;
  // The backend comes from the stored session and not from the body, so a client cannot file a
  // message under a different one.
  auto added = db::AddChatMessage(DatabaseOf(r), project, db::GetSessionBackend(DatabaseOf(r), sid), sid, role, false, text("content"), files,
                                  T(r, "NewSession"));
  if (!added) return WriteError(w, Internal(added.error()));
  // savedAt is the fixed word "now", not a time that can be parsed.
  writeJSON(w, 200, Json{{"ok", true}, {"savedAt", "now"}});
}

// Serves two routes with the same guards: index false answers the number of messages, index true
// the list of user messages.
void serveCount(http::ResponseWriter& w, http::Request& r, bool index) {
  if (!requireMethod(w, r, {"GET"})) return;
  auto project = requireProject(w, r);
  if (!project) return;
  auto sid = requireSessionID(w, r);
  // The order matters: checkScope dereferences sid, so the empty case has to be ruled out first.
  if (!sid || checkScope(w, r, *project, *sid, 404)) return;
  if (!index) return writeJSON(w, 200, Json{{"count", db::GetChatMessageCount(DatabaseOf(r), *sid)}});
  auto users = db::GetUserMessageIndex(DatabaseOf(r), *sid);
  if (!users) return WriteError(w, Internal(users.error()));
  Json list = Json::array();
  for (const auto& m : *users) list.push_back(m);
  writeJSON(w, 200, Json{{"messages", list}});
}

void serveMessageUpdate(http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"PUT"})) return;
  auto project = requireProject(w, r);
  if (!project) return;
  Json body;
  if (!decodeJSON(w, r, body)) return;
  int64_t id = 0;
  // Only a JSON integer is accepted; "5" and 5.0 leave id at 0 and are answered as a missing id.
  if (auto it = body.find("messageId"); it != body.end() && it->is_number_integer()) id = it->get<int64_t>();
  if (id == 0) return writeLocalizedErrorf(w, r, 400, "MessageIdRequired");
  auto content = body.find("content");
  if (content != body.end() && !content->is_string() && !content->is_null())
    return writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
  auto m = db::GetMessageByID(DatabaseOf(r), id);
  // A failed lookup and an absent message give the same 404.
  if (!m || !*m) return writeLocalizedErrorf(w, r, 404, "MessageNotFound");
  // The client names only a message, so ownership is established through the message's session,
  // and before the update runs.
  if (db::GetSessionProjectPath(DatabaseOf(r), (*m)->SessionID) != *project) return writeLocalizedErrorf(w, r, 403, "AccessDenied");
  // Missing or null content clears the message text; it does not leave the old text in place.
  std::string text = content != body.end() && content->is_string() ? content->get<std::string>() : "";
  auto st = db::UpdateMessageContent(DatabaseOf(r), id, text);
  if (!st) return WriteError(w, Internal(st.error()));
  writeJSON(w, 200, Json{{"ok", true}});
}

void serveToolCall(http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"GET"})) return;
  auto project = requireProject(w, r);
  if (!project) return;
  std::string toolID = r.Query("tool_id"), msg = r.Query("message_id");
  if (toolID.empty() || msg.empty()) return writeLocalizedErrorf(w, r, 400, "ToolIdAndMessageIdRequired");
  int64_t messageID = 0;
  try {
    // Text such as "abc", or a number too large for 64 bits, makes stoll throw. messageID then
    // keeps its 0 and the range check below answers 400.
    messageID = std::stoll(msg);
  } catch (const std::exception&) {
  }
  if (messageID <= 0) return writeLocalizedErrorf(w, r, 400, "InvalidMessageId");
  auto found = db::GetToolCall(DatabaseOf(r), toolID, messageID);
  // A database error is folded into "no record" here, so both end in the 404 below.
  auto call = found ? *found : std::nullopt;
  if (!call) return writeLocalizedErrorf(w, r, 404, "ToolCallNotFound");
  // The record must be loaded first, because its session is what ties the tool call to a project.
  if (db::GetSessionProjectPath(DatabaseOf(r), call->SessionID) != *project) return writeLocalizedErrorf(w, r, 403, "AccessDenied");
  Json j = *call;
  writeJSON(w, 200, j);
}

}  // namespace

Routes HistoryRoutes() {
  return {
      {"/api/ai/history", RouteKind::Gated,
       [](http::ResponseWriter& w, http::Request& r) {
         // The project is required before the method is looked at, so an unsupported method gets
         // its 405 only when a usable project is selected.
         auto project = requireProject(w, r);
         if (!project) return;
         if (r.method == "GET") return historyGet(w, r, *project);
         if (r.method == "POST") return historyPost(w, r, *project);
         writeLocalizedErrorf(w, r, 405, "MethodNotAllowed");
       }},
      {"/api/ai/chat/count", RouteKind::Gated, [](http::ResponseWriter& w, http::Request& r) { serveCount(w, r, false); }},
      {"/api/ai/chat/user-messages", RouteKind::Gated,
       [](http::ResponseWriter& w, http::Request& r) { serveCount(w, r, true); }},
      {"/api/ai/chat/message", RouteKind::Gated,
       [](http::ResponseWriter& w, http::Request& r) { serveMessageUpdate(w, r); }},
      {"/api/ai/chat/tool-call", RouteKind::Gated, [](http::ResponseWriter& w, http::Request& r) { serveToolCall(w, r); }},
  };
}

}  // namespace fl::handler
