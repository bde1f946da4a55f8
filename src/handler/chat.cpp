// /api/ai/chat (history page and send), /api/ai/chat/cancel, /api/ai/session,
// /api/ai/queue and /api/ai/permission/respond.
#include "handler/chat.h"

#include <algorithm>
#include <filesystem>

#include "ai/capabilities.h"
#include "core/strings.h"
#include "handler/helpers.h"
#include "log/log.h"
#include "middleware/middleware.h"
#include "model/agent.h"
#include "model/settings.h"
#include "platform/platform.h"
#include "db/chat_store.h"

namespace fl::handler {

// Answers the JSON requests of a chat: reading history, sending a message, cancelling a turn,
// editing the follow-up queue and replying to a permission prompt. ChatRoutes moves the
// dependencies into one shared object, and the route lambdas pass it to the handlers. A handler
// that takes a session compares its stored project path with the request's project before acting
// on it. Sent and queued messages go through the same field readers and checkPaths, then to the
// service's Send or its queue. The history answer joins database rows with what the running turn
// and the connection state hold in memory.
void serveChatStream(const ChatDeps& deps, http::ResponseWriter& w, http::Request& r);

namespace {

namespace fs = std::filesystem;
constexpr size_t kMaxChatBody = kJSONBodyLimit;

// The round trip through text fixes the key order: nlohmann::json sorts object keys, so a type
// whose conversion adds "text" before "files" comes out with "files" first.
template <class T>
Json ordered(const T& v) {
  nlohmann::json j = v;
  return Json::parse(j.dump());
}
// An absent value becomes JSON null rather than a dropped key, so the client finds the same keys
// in either case.
template <class T>
Json orNull(const std::optional<T>& v) {
  return v ? ordered(*v) : Json(nullptr);
}

// nullWhenEmpty picks how an empty queue looks: null for the needs_start answer in serveQueue, []
// for the other callers. The flag has no effect on a queue with entries.
Json queueJSON(const std::vector<ai::QueuedMessage>& q, bool nullWhenEmpty) {
  if (q.empty()) return nullWhenEmpty ? Json(nullptr) : Json::array();
  Json a = Json::array();
  for (const auto& m : q) a.push_back(ordered(m));
  return a;
}

// A missing or null key gives an empty list and leaves *ok alone. The flag is only ever cleared
// here, so a caller sets it to true once, reads several fields and tests it at the end. For ["a",
// 1] the result is ["a"] with *ok false, so the list must not be used before that test.
std::vector<std::string> stringList(const Json& body, const char* key, bool* ok) {
  std::vector<std::string> out;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return out;
  if (!it->is_array()) {
    *ok = false;
    return out;
  }
  for (const auto& v : *it) {
    if (!v.is_string()) {
      *ok = false;
      return out;
    }
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Follows the same contract as stringList: missing or null reads as "", while a value of another
// type, such as 5, also reads as "" but clears *ok. Only the flag tells the two apart.
std::string stringField(const Json& body, const char* key, bool* ok) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return "";
  if (!it->is_string()) {
    *ok = false;
    return "";
  }
  return it->get<std::string>();
}

// A relative path is taken from the process's working directory, and "." and ".." are folded in
// the text alone: "/a/b/../c" becomes "/a/c" without looking at symbolic links. A failure gives an
// empty string instead of an exception.
std::string absPath(const std::string& p) {
  std::error_code ec;
  return fs::absolute(p, ec).lexically_normal().string();
}

// Resolves and checks attached paths as a sent message's are checked:
// inside the project and existing. False when an answer was written.
struct CheckedPaths {
  // Resolved paths, not the client's text: files and dirs come from the request's "filePaths",
  // uploads from its "files".
  std::vector<std::string> files, dirs, uploads;
};
// Stops at the first path that fails. By then the error answer is written and out may be partly
// filled, so the caller has to return without writing anything or using out.
bool checkPaths(http::ResponseWriter& w, http::Request& r, const std::string& absProject,
                const std::vector<std::string>& filePaths, const std::vector<std::string>& files, CheckedPaths& out) {
  // A null dirList means the caller does not tell directories apart; a directory then lands in
  // fileList.
  auto one = [&](const std::string& p, std::vector<std::string>* fileList, std::vector<std::string>* dirList) {
    auto resolved = validateAndResolvePath(w, r, absProject, p);
    if (!resolved) return false;
    std::error_code ec;
    auto st = fs::status(*resolved, ec);
    // Any status error counts as missing, and status follows links, so a link to a deleted file
    // gives 404 too. The message names the path as the client sent it, not the resolved one.
    if (ec || !fs::exists(st)) {
      writeLocalizedErrorf(w, r, 404, "FileNotFound", i18n::Data{{"Path", p}});
      return false;
    }
    (dirList && fs::is_directory(st) ? *dirList : *fileList).push_back(*resolved);
    return true;
  };
  for (const auto& p : filePaths)
    if (!one(p, &out.files, &out.dirs)) return false;
  for (const auto& p : files)
    if (!one(p, &out.uploads, nullptr)) return false;
  return true;
}

// Uses the session named in the query, else the project's latest, else creates one, so a GET can
// write to the database. The history page is then corrected from memory before it is sent.
void serveChatGet(const ChatDeps& deps, http::ResponseWriter& w, http::Request& r, const std::string& project) {
  std::string sid = r.Query("session_id");
  std::optional<db::SessionInfo> info;
  if (!sid.empty()) {
    info = db::GetSessionFullInfo(DatabaseOf(r), sid);
    if (!info) return writeLocalizedErrorf(w, r, 404, "SessionNotFound");
    if (info->ProjectPath != project) return writeLocalizedErrorf(w, r, 403, "AccessDenied");
  } else {
    // Two layers are tested: a failed lookup answers with an error, while a successful lookup that
    // found nothing leads to a new session below.
    auto latest = db::GetLatestSessionID(DatabaseOf(r), project);
    if (!latest) return WriteError(w, Internal(latest.error()));
    if (*latest) sid = (*latest)->ID;
    if (sid.empty()) {
      std::string agentID = model::GetDefaultAgentID(model::SettingsOf(r).DefaultAgentID());
      auto agent = resolveAgentConfig(agentID, model::SettingsOf(r).DefaultAgentID());
      if (!agent) return writeLocalizedErrorf(w, r, 503, "NoAgentsAvailable");
      auto created = db::CreateSession(DatabaseOf(r), project, agent->backend, T(r, "NewSession"), agentID, "", "default", "chat");
      if (!created) return WriteError(w, Internal(created.error()));
      sid = *created;
    }
    // The lookup can still come back empty here, which is why later uses of info test it first.
    info = db::GetSessionFullInfo(DatabaseOf(r), sid);
  }
  // The cookie has to be added before writeJSON sends the answer, because headers go out ahead of
  // the body.
  setSessionID(w, r, sid);
  db::UpdateLastRead(DatabaseOf(r), sid);

  int64_t limit = 0;
  try {
    limit = std::stoll(r.Query("limit"));
  } catch (const std::exception&) {
  }
  // A missing or non-numeric limit leaves 0 and a negative one stays below 1; both fall back to
  // the configured page size. The cap then applies to that setting as well: limit=500 gives 100,
  // and so does a setting of 250.
  if (limit < 1) limit = model::SettingsOf(r).ChatSettings().InitialMessages;
  if (limit > 100) limit = 100;
  int64_t before = 0;
  try {
    before = std::stoll(r.Query("before_id"));
  } catch (const std::exception&) {
  }
  // "before_id" wins; the time in "before" is looked up only when no id of at least 1 was given.
  // If neither yields an id, 0 is passed on.
  if (before < 1 && r.HasQuery("before") && !r.Query("before").empty()) {
    auto id = db::GetMessageIDBeforeTime(DatabaseOf(r), project, info ? info->Backend : "", sid, r.Query("before"));
    if (id && *id >= 1) before = *id;
  }
  if (before < 1) before = 0;
  db::HistoryPage page;
  // A failed read is logged and answered with the empty default page, so the session's details
  // still reach the client.
  if (auto got = db::GetChatHistoryPaged(DatabaseOf(r), project, info ? info->Backend : "", sid, int(limit), before))
    page = std::move(*got);
  else
    log::Warn("failed to read chat history", {{"session", sid}, {"err", got.error()}});
  // The answer a running turn is writing is taken from the turn itself: its
  // stored copy is written about once a second, and a chat reloaded
  // mid-answer would show it without what was streamed since.
  // Its "streamSeq" is the last numbered live event that copy holds; the
  // stream resumes after it.
  std::optional<uint64_t> streamSeq;
  if (std::any_of(page.Messages.begin(), page.Messages.end(), [](const auto& m) { return m.Streaming; }))
    if (auto turn = deps.Service->Runtime().GetTurn(sid)) {
      if (auto view = turn->CurrentAnswer())
        for (auto& m : page.Messages)
          if (m.ID == view->MessageID && m.Streaming) {
            // Content and Seq are taken from the same view, so they agree: if the copied text
            // includes event 41, streamSeq is 41 and the stream goes on with 42. The Streaming
            // test leaves a row alone that was already stored as finished.
            m.Content = std::move(view->Content);
            streamSeq = view->Seq;
          }
      // No run is writing (the turn's first has not begun, or the next one):
      // what was numbered so far belongs to answers that are finished.
      if (!streamSeq) streamSeq = turn->LastSeq();
    }
  // An ended turn's answer that could not be written yet is shown as the
  // turn left it, not as the stale streaming copy.
  for (auto& m : page.Messages)
    if (m.Streaming && m.Role == "assistant")
      if (auto kept = deps.Service->UnsavedAnswer(m.ID)) {
        // Runs after the pass over the running turn, so a kept answer replaces text copied there.
        // Clearing Streaming stops the message from being shown as still being written.
        m.Content = std::move(*kept);
        m.Streaming = false;
      }
  Json msgs = Json::array();
  for (const auto& m : page.Messages) msgs.push_back(m);

  // The six keys start as null, so they are present in the answer even for a "cli" session or when
  // no state is known.
  Json state{{"modeState", nullptr}, {"thinkingEffortState", nullptr}, {"commands", nullptr},
             {"modelListState", nullptr}, {"planState", nullptr},       {"usageState", nullptr}};
  if (info && info->Transport != "cli") {
    ai::acp::CachedState st;
    if (deps.CachedState) st = deps.CachedState(sid);
    // The two sources are not mixed. One value in the cached state is enough to use it alone: with
    // just a plan cached, modeState stays null even if the registry knows the agent's modes.
    if (st.Mode || st.ThinkingEffort || !st.Commands.empty() || st.ModelList || st.Plan || st.Usage) {
      state["modeState"] = orNull(st.Mode);
      state["thinkingEffortState"] = orNull(st.ThinkingEffort);
      if (!st.Commands.empty()) {
        Json a = Json::array();
        for (const auto& c : st.Commands) a.push_back(ordered(c));
        state["commands"] = a;
      }
      state["modelListState"] = orNull(st.ModelList);
      state["planState"] = orNull(st.Plan);
      state["usageState"] = orNull(st.Usage);
    } else if (!info->AgentID.empty() && deps.Capabilities) {
      const auto& reg = *deps.Capabilities;
      auto cap = reg.Get(info->AgentID);
      // Here the values belong to the agent rather than to this session, so planState has no
      // source and stays null.
      if (cap && cap->HasData()) {
        state["modeState"] = orNull(reg.GetModeState(info->AgentID, ""));
        state["thinkingEffortState"] = orNull(reg.GetThinkingEffortState(info->AgentID, ""));
        auto cmds = reg.GetCommands(info->AgentID);
        if (!cmds.empty()) {
          Json a = Json::array();
          for (const auto& c : cmds) a.push_back(ordered(c));
          state["commands"] = a;
        }
        state["modelListState"] = orNull(reg.GetModelListState(info->AgentID, ""));
        state["usageState"] = orNull(reg.GetUsageState(info->AgentID));
      }
    }
  }
  Json out{{"messages", msgs},
           {"running", deps.Service->Runtime().IsSessionRunning(sid)},
           {"sessionId", sid},
           {"sessionTitle", info ? info->Title : ""},
           {"backend", info ? info->Backend : ""},
           {"agentId", info ? info->AgentID : ""},
           {"modelId", info ? info->Model : ""},
           {"transport", info ? info->Transport : ""},
           {"autoApprove", info ? info->AutoApprove : false},
           {"total", page.Total}};
  // The state keys go to the top level of the answer, beside "messages", not into a nested object.
  for (auto& [k, v] : state.items()) out[k] = v;
  // Present only when the page held a streaming message and the session had a turn; otherwise the
  // key is left out.
  if (streamSeq) out["streamSeq"] = *streamSeq;
  writeJSON(w, 200, out);
}

// The order matters: session, body, paths and the @ commands are dealt with before the first
// database write, so a refused request leaves the session's stored choices unchanged. Send comes
// last and sees those choices.
void serveChatPost(const ChatDeps& deps, http::ResponseWriter& w, http::Request& r, const std::string& project) {
  std::string sid = getSessionID(r);
  if (sid.empty()) return writeLocalizedErrorf(w, r, 400, "SessionIdRequired");
  std::string backend = db::GetSessionBackend(DatabaseOf(r), sid);
  if (backend.empty()) return writeLocalizedErrorf(w, r, 400, "SessionBackendNotFound");
  std::string pp = db::GetSessionProjectPath(DatabaseOf(r), sid);
  if (!pp.empty() && pp != project) return writeLocalizedErrorf(w, r, 403, "AccessDenied");

  std::string raw;
  Json body;
  // An oversized body, broken JSON and a value that is not an object share one answer.
  if (!r.ReadAll(raw, kMaxChatBody) || !ParseFirstJSON(raw, body) || !body.is_object())
    return writeLocalizedErrorf(w, r, 400, "InvalidRequest");
  bool ok = true;
  chat::SendInput in;
  in.Message = stringField(body, "message", &ok);
  in.FilePaths = stringList(body, "filePaths", &ok);
  in.Files = stringList(body, "files", &ok);
  in.Choices.AgentID = stringField(body, "agentId", &ok);
  in.Choices.Model = stringField(body, "modelId", &ok);
  in.Choices.ThinkingEffort = stringField(body, "thinkingEffort", &ok);
  in.Choices.Mode = stringField(body, "modeId", &ok);
  in.Choices.Transport = stringField(body, "transport", &ok);
  if (!ok) return writeLocalizedErrorf(w, r, 400, "InvalidRequest");
  // Text may be empty as long as something is attached.
  if (in.Message.empty() && in.Files.empty() && in.FilePaths.empty())
    return writeLocalizedErrorf(w, r, 400, "MessageOrFilesRequired");

  std::string absProject = absPath(project);
  CheckedPaths paths;
  if (!checkPaths(w, r, absProject, in.FilePaths, in.Files, paths)) return;
  // The prompt is built from the resolved paths, while in.Message and the path lists keep what the
  // client sent.
  std::string prompt = chat::DecoratePrompt(in.Message, paths.files, paths.dirs, paths.uploads);

  // The command must open the message and be followed by a space; "@chatsearch" alone is an
  // ordinary message. An unset SearchReady hook counts as not ready.
  if (in.Message.rfind("@chatsearch ", 0) == 0) {
    if (!deps.SearchReady || !deps.SearchReady()) return writeLocalizedErrorf(w, r, 503, "RAGNotReady");
    // 12 is the length of "@chatsearch " with its space. A query of nothing but blanks is refused.
    if (TrimSpace(in.Message.substr(12)).empty()) return writeLocalizedErrorf(w, r, 400, "SearchQueryRequired");
    prompt = chat::processAtCommand(in.Message, project, sid, model::SettingsOf(r).ExecutablePath()) + "\n\n" + prompt;
  } else if (in.Message.rfind("@task ", 0) == 0) {
    // The command's text goes in front of the decorated prompt, separated by a blank line; the
    // user's own words stay in the prompt.
    prompt = chat::processAtCommand(in.Message, project, sid, model::SettingsOf(r).ExecutablePath()) + "\n\n" + prompt;
  }
  if (in.Choices.AgentID.empty()) in.Choices.AgentID = model::GetDefaultAgentID(model::SettingsOf(r).DefaultAgentID());
  // A failed write stops the later ones; the turn runs with what is stored.
  bool stored = in.Choices.Model.empty() || db::UpdateSessionModel(DatabaseOf(r), sid, in.Choices.Model).ok();
  // An empty model counts as stored, so a request that changes only the transport still gets here.
  // The connection is closed only once the switch to "cli" is in the database; after a failed
  // write it stays open.
  if (stored && !in.Choices.Transport.empty() && db::UpdateSessionTransport(DatabaseOf(r), sid, in.Choices.Transport).ok()) {
    if (in.Choices.Transport == "cli" && deps.CloseConn) deps.CloseConn(sid);
  }
  // Passes the stored flag to the connection before Send, so that a turn started below runs under
  // the current setting.
  if (deps.SetConnAutoApprove) deps.SetConnAutoApprove(sid, db::GetSessionAutoApprove(DatabaseOf(r), sid));

  in.SessionID = sid;
  in.ProjectPath = project;
  in.AbsProjectPath = absProject;
  in.Backend = backend;
  in.Prompt = prompt;
  auto loc = middleware::GetLocalizer(r);
  // The callback holds its own copy of loc and no reference to r, because a started turn goes on
  // after this request has been answered.
  in.L = [loc](const std::string& key, const nlohmann::ordered_json* data) { return loc->T(key, data); };
  // in is moved from here, so the answers below rely on sid and out alone.
  auto out = deps.Service->Send(std::move(in));
  switch (out.kind) {
    case chat::SendOutcome::Started:
      return writeJSON(w, 200, Json{{"started", true}, {"sessionId", sid}});
    case chat::SendOutcome::Queued:
      return writeJSON(w, 200, Json{{"running", true}, {"queued", true}, {"queue", queueJSON(out.Queue, false)}});
    case chat::SendOutcome::StoreFailed:
      return WriteError(w, Internal("failed to store the user message"));
    case chat::SendOutcome::QueueFull:
      return writeLocalizedErrorf(w, r, 409, "QueueFull");
  }
}

// The result of the cancel is not looked at: a session with no running turn gets the same "ok".
// The project path must match exactly, so a session without a stored path is refused.
void serveCancel(const ChatDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"POST"})) return;
  auto project = requireProject(w, r);
  if (!project) return;
  std::string sid = getSessionID(r);
  if (sid.empty()) return writeLocalizedErrorf(w, r, 400, "SessionIdRequired");
  if (db::GetSessionProjectPath(DatabaseOf(r), sid) != *project) return writeLocalizedErrorf(w, r, 403, "AccessDenied");
  deps.Service->Runtime().CancelSession(sid);
  writeJSON(w, 200, Json{{"ok", true}});
}

// Deletes the ".jsonl" files directly inside the project's folder under .claude/projects in the
// home directory. It does not touch the database, and subfolders are left as they are.
void serveAISession(http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"DELETE"})) return;
  auto project = requireProject(w, r);
  if (!project) return;
  const char* home = getenv("HOME");
  std::string abs = absPath(*project);
  std::string flat;
  // Both kinds of slash become "-", so "/home/me/app" names the folder "-home-me-app". The path is
  // made absolute first, since a relative one would give another name.
  for (char c : abs) flat += (c == '/' || c == '\\') ? '-' : c;
  fs::path dir = fs::path(home ? home : "") / ".claude" / "projects" / flat;
  int64_t deleted = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that is missing or cannot be opened is not an error; the answer is then "ok" with 0
  // deleted.
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code e2;
      if (it->is_directory(e2)) continue;
      std::string name = it->path().filename().string();
      // The length test must come first: for a shorter name, size() - 6 would wrap to a huge
      // offset and compare would throw.
      if (name.size() < 6 || name.compare(name.size() - 6, 6, ".jsonl") != 0) continue;
      // A file that cannot be removed is skipped and simply not counted.
      if (fs::remove(it->path(), e2)) deleted++;
    }
  }
  writeJSON(w, 200, Json{{"ok", true}, {"deleted", deleted}});
}

// GET lists the queue, DELETE removes one entry or clears it, and POST adds one. The session comes
// from the query string for each of the three methods.
void serveQueue(const ChatDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"GET", "POST", "DELETE"})) return;
  auto project = requireProject(w, r);
  if (!project) return;
  std::string sid = r.Query("session_id");
  if (sid.empty()) return writeLocalizedErrorf(w, r, 400, "SessionIdRequired");
  std::string pp = db::GetSessionProjectPath(DatabaseOf(r), sid);
  if (!pp.empty() && pp != *project) return writeLocalizedErrorf(w, r, 403, "AccessDenied");
  chat::SessionRuntime& rt = deps.Service->Runtime();
  chat::FollowUpQueue& q = rt.Queue();
  if (r.method == "GET") return writeJSON(w, 200, Json{{"queue", queueJSON(q.Get(sid), false)}});
  if (r.method == "DELETE") {
    std::string idx = r.Query("index");
    if (!idx.empty()) {
      size_t pos = 0;
      int64_t i = 0;
      try {
        i = std::stoll(idx, &pos, 10);
      } catch (const std::exception&) {
        // idx is not empty here, so a position of 0 can never equal its length and the test below
        // refuses the value. Overflowing numbers end here too.
        pos = 0;
      }
      // The whole text must be the number: "1x" stops at position 1 of 2 and is refused. stoll
      // skips leading blanks by itself, hence the separate test for " 1". A sign is accepted, so
      // "-1" is passed on to Remove.
      if (pos != idx.size() || isspace(static_cast<unsigned char>(idx[0])))
        return writeLocalizedErrorf(w, r, 400, "InvalidIndex");
      return writeJSON(w, 200, Json{{"ok", true}, {"queue", queueJSON(q.Remove(sid, i), false)}});
    }
    q.Clear(sid);
    return writeJSON(w, 200, Json{{"ok", true}});
  }
  Json body;
  if (!decodeJSON(w, r, body)) return;
  // Starting from is_object keeps the field readers away from a body that is an array or a plain
  // value.
  bool ok = body.is_object();
  ai::QueuedMessage m;
  if (ok) {
    m.Text = stringField(body, "message", &ok);
    m.FilePaths = stringList(body, "filePaths", &ok);
    m.Files = stringList(body, "files", &ok);
  }
  if (!ok) return writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
  if (m.Text.empty() && m.Files.empty() && m.FilePaths.empty())
    return writeLocalizedErrorf(w, r, 400, "MessageOrFilesRequired");
  // Queued paths are checked like those of a sent message.
  CheckedPaths paths;
  if (!checkPaths(w, r, absPath(*project), m.FilePaths, m.Files, paths)) return;
  m.CreatedAt = chat::NowRFC3339Local();
  auto after = q.Enqueue(sid, m);
  if (!after) return writeLocalizedErrorf(w, r, 409, "QueueFull");
  // With no turn running, nothing is about to take the next message, so one is removed from the
  // queue and handed back for the client to send. If Dequeue finds nothing because another request
  // emptied the queue meanwhile, the ordinary answer below is used.
  if (!rt.IsSessionRunning(sid)) {
    if (auto first = q.Dequeue(sid)) {
      // In this answer empty lists are written as null, and so is an empty queue.
      Json fp = first->FilePaths.empty() ? Json(nullptr) : Json(first->FilePaths);
      Json fl = first->Files.empty() ? Json(nullptr) : Json(first->Files);
      return writeJSON(w, 200, Json{{"ok", true}, {"needs_start", true}, {"message", first->Text}, {"filePaths", fp},
                                    {"files", fl}, {"queue", queueJSON(q.Get(sid), true)}});
    }
  }
  // after is the queue as Enqueue returned it, not a second read.
  writeJSON(w, 200, Json{{"ok", true}, {"queue", queueJSON(*after, false)}});
}

// Finds the session's live connection and passes the user's choice to the request waiting there.
// The checks run from the body to the project, then to the connection, so each failure has its own
// answer.
void servePermission(const ChatDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"POST"})) return;
  auto project = requireProject(w, r);
  if (!project) return;
  Json body;
  if (!decodeJSON(w, r, body)) return;
  bool ok = body.is_object();
  std::string sid, toolCallID, optionID;
  bool cancelled = false;
  if (ok) {
    sid = stringField(body, "sessionId", &ok);
    toolCallID = stringField(body, "toolCallId", &ok);
    optionID = stringField(body, "optionId", &ok);
    // Optional, with missing or null meaning false; a text such as "true" is refused rather than
    // converted.
    if (auto it = body.find("cancelled"); it != body.end() && !it->is_null()) {
      if (it->is_boolean())
        cancelled = it->get<bool>();
      else
        ok = false;
    }
  }
  if (!ok) return writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
  if (sid.empty() || toolCallID.empty()) return writeLocalizedErrorf(w, r, 400, "SessionIdRequired");
  if (db::GetSessionProjectPath(DatabaseOf(r), sid) != *project) return writeLocalizedErrorf(w, r, 403, "AccessDenied");
  if (db::GetSessionAgentID(DatabaseOf(r), sid).empty()) return writeLocalizedErrorf(w, r, 404, "SessionNotFound");
  // An unset hook, no connection and a connection without a client end in the same 404.
  ai::acp::ACPConnPtr conn = deps.GetConn ? deps.GetConn(sid) : nullptr;
  auto client = conn ? conn->GetClient() : nullptr;
  if (!client) return writeLocalizedErrorf(w, r, 404, "SessionNotRunning");
  std::string acpSID = conn->AcpSID();
  if (acpSID.empty()) return writeLocalizedErrorf(w, r, 404, "SessionNotFound");
  std::string id = toolCallID;
  // Strips the five characters of "perm_", so "perm_abc" becomes "abc". The size test keeps a bare
  // "perm_" from turning into an empty id.
  if (id.size() > 5 && id.rfind("perm_", 0) == 0) id = id.substr(5);
  // The key is made from the connection's own session id, not from sid, which names the session in
  // the database.
  auto res = client->RespondPermission(ai::acp::PermissionKey(acpSID, id), optionID, cancelled);
  if (res == ai::acp::RespondResult::Answered) {
    log::Info("permission respond: user responded to permission request",
              {{"session_id", sid}, {"tool_call_id", toolCallID}, {"option_id", optionID}, {"cancelled", cancelled}});
    return writeJSON(w, 200, Json{{"ok", true}});
  }
  // An option that was not offered is the client's mistake and gets 400; any remaining result is
  // reported as no pending request.
  if (res == ai::acp::RespondResult::OptionNotOffered) return writeLocalizedErrorf(w, r, 400, "InvalidRequest");
  log::Warn("permission respond: no pending permission found", {{"session_id", sid}, {"tool_call_id", toolCallID}});
  writeLocalizedErrorf(w, r, 404, "PermissionNotFound");
}

// Needs no project. An unknown agent, one without an AcpCommand or an unset registry gives an
// empty list with status 200, not an error.
void serveAICommands(const ChatDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"GET"})) return;
  std::string agentID = r.Query("agent_id");
  if (agentID.empty()) agentID = model::GetDefaultAgentID(model::SettingsOf(r).DefaultAgentID());
  Json cmds = Json::array();
  if (auto a = model::LookupAgent(agentID); a && !a->AcpCommand.empty() && deps.Capabilities)
    for (const auto& c : deps.Capabilities->GetCommands(agentID)) cmds.push_back(ordered(c));
  writeJSON(w, 200, Json{{"commands", cmds}});
}

}  // namespace

// Called on each successful history load, so the cookie's lifetime starts again whenever the chat
// is opened.
void setSessionID(http::ResponseWriter& w, const http::Request& r, const std::string& sessionID) {
  http::SetCookie c;
  c.name = model::SettingsOf(r).ScopedCookieName("chat_session_id");
  c.value = sessionID;
  c.path = "/";
  // 30 days in seconds: 30 * 24 * 3600 = 2592000.
  c.maxAge = 2592000;
  c.httpOnly = true;
  c.sameSite = "Lax";
  // Follows the connection: a browser would not send a Secure cookie back over plain HTTP.
  c.secure = r.tls;
  // Add rather than replace, so other Set-Cookie headers of the same answer survive.
  w.Header().Add("Set-Cookie", c.String());
}

Routes ChatRoutes(ChatDeps deps) {
  // The lambdas share ownership of this one copy, so the dependencies live as long as any route
  // that uses them, whatever happens to the caller's object.
  auto d = std::make_shared<ChatDeps>(std::move(deps));
  return {
      {"/api/ai/chat", RouteKind::Gated,
       [d](http::ResponseWriter& w, http::Request& r) {
         if (!requireMethod(w, r, {"GET", "POST"})) return;
         auto project = requireProject(w, r);
         if (!project) return;
         if (r.method == "GET") return serveChatGet(*d, w, r, *project);
         serveChatPost(*d, w, r, *project);
       }},
      {"/api/ai/chat/stream", RouteKind::Gated,
       [d](http::ResponseWriter& w, http::Request& r) { serveChatStream(*d, w, r); }},
      {"/api/ai/chat/cancel", RouteKind::Gated,
       [d](http::ResponseWriter& w, http::Request& r) { serveCancel(*d, w, r); }},
      {"/api/ai/session", RouteKind::Gated, [](http::ResponseWriter& w, http::Request& r) { serveAISession(w, r); }},
      {"/api/ai/commands", RouteKind::Gated,
       [d](http::ResponseWriter& w, http::Request& r) { serveAICommands(*d, w, r); }},
      {"/api/ai/queue", RouteKind::Gated, [d](http::ResponseWriter& w, http::Request& r) { serveQueue(*d, w, r); }},
      {"/api/ai/permission/respond", RouteKind::Gated,
       [d](http::ResponseWriter& w, http::Request& r) { servePermission(*d, w, r); }},
  };
}

}  // namespace fl::handler
