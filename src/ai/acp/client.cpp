/*
 * Serves what the agent asks of its host over the connection: permission questions, file reads and
 * writes, and terminals, and passes the agent's session updates on to the chat turn they belong
 * to. A turn has to call RegisterSession before its updates or permission requests arrive, since
 * both find their event queue through the session's route, and UnregisterSession ends that route
 * and cancels the questions still open. A permission request is recorded and shown first, then
 * waits on a one-shot channel that RespondPermission or UnregisterSession fills. mu_ guards the
 * routes, debouncers, pending permissions and command list; the buffer for session loading has its
 * own lock.
 */
#include "ai/acp/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ai/acp/conn.h"
#include "ai/acp/toolnames.h"
#include "log/log.h"

namespace fl::ai::acp {

namespace fs = std::filesystem;

namespace {
// A non-object, an absent key and a non-string value all read as "", so callers need no type
// checks of their own on what the agent sent.
std::string str(const json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// The word "outcome" appears at two levels: choosing option "a1" gives {"outcome": {"outcome":
// "selected", "optionId": "a1"}}.
json outcomeJSON(const PermissionOutcome& o) {
  if (o.Cancelled) return json{{"outcome", {{"outcome", "cancelled"}}}};
  return json{{"outcome", {{"outcome", "selected"}, {"optionId", o.OptionID}}}};
}

// The "perm_" id has to match the one on the ToolUse event sent by beginPermission, as it ties the
// result to its request: tool call "c7" uses "perm_c7" in both.
StreamEvent permissionResult(const std::string& toolCallID, const std::string& status, const std::string& output) {
  StreamEvent e = StreamEvent::Of(ev::ToolResult);
  ToolCall t;
  t.ID = "perm_" + toolCallID;
  t.Done = true;
  t.Status = status;
  t.Output = output;
  e.Tool = t;
  return e;
}

// weakly_canonical resolves links in the part of the path that exists and normalises the rest, so
// a file that is yet to be created can be checked as well.
fs::path resolveLoose(const std::string& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::path(p), ec);
  if (ec) return fs::path(p).lexically_normal();
  return r;
}
}  // namespace

// The session id is part of the key because two sessions may use the same tool call id: "s1:c1"
// and "s2:c1" stay separate entries.
std::string PermissionKey(const std::string& acpSID, const std::string& toolCallID) {
  return acpSID + ":" + toolCallID;
}

// Compares whole path components after resolving both sides. For root "/work/app", "/work/app/x"
// has '/' at index 9 and matches, while "/work/apple" has 'l' there and does not, although the
// first nine characters agree.
bool isPathUnderRoot(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  std::string p = resolveLoose(path).string();
  std::string r = resolveLoose(root).string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (p == r) return true;
  // The root "/" keeps its slash, so the general test below would look for a second slash at index
  // 1 and turn down "/etc"; hence its own case.
  if (r == "/") return !p.empty() && p[0] == '/';
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

// The client has to be owned by a shared_ptr from the start, because beginPermission calls
// shared_from_this.
std::shared_ptr<FernLatheACPClient> FernLatheACPClient::New(std::weak_ptr<ACPConn> conn, std::shared_ptr<Host> host) {
  return std::shared_ptr<FernLatheACPClient>(new FernLatheACPClient(std::move(conn), std::move(host)));
}

FernLatheACPClient::~FernLatheACPClient() { Shutdown(); }

// The connection is held weakly. Once it is gone this returns "", which isPathAllowed takes as a
// refusal.
std::string FernLatheACPClient::projectDir() {
  auto c = connRef_.lock();
  return c ? c->Cwd() : "";
}

// nullopt means the protected folders are unknown, which differs from an empty list, meaning there
// are none. isPathAllowed refuses on the first and goes on with the second.
std::optional<std::vector<std::string>> FernLatheACPClient::protectedDirs() {
  if (!host_) return std::nullopt;
  return host_->ProtectedDirs();
}

// ---------------------------------------------------------------------------
// Dispatch

RpcReply FernLatheACPClient::HandleRequest(const std::string& method, const json& params, const ContextPtr& ctx) {
  // This path waits for the user's answer inside the call. BeginRequest offers the same work split
  // in two, for a caller that must not block.
  if (method == "session/request_permission") return RequestPermission(ctx, params);
  if (method == "fs/read_text_file") return ReadTextFile(params);
  if (method == "fs/write_text_file") return WriteTextFile(params);
  if (method == "terminal/create") return CreateTerminal(params);
  if (method == "terminal/output") return TerminalOutput(params);
  if (method == "terminal/wait_for_exit") return WaitForTerminalExit(params);
  if (method == "terminal/kill") return KillTerminal(params);
  if (method == "terminal/release") return ReleaseTerminal(params);
  return RpcReply::Fail(rpccode::MethodNotFound, "Method not found", json{{"method", method}});
}

// A notification has no reply, so an unknown method or malformed params are dropped without an
// error.
void FernLatheACPClient::HandleNotification(const std::string& method, const json& params) {
  if (method != "session/update" || !params.is_object()) return;
  const json& update = jmember(params, "update");
  SessionUpdate(jmember(params, "_meta"), jstr(params, "sessionId"), update.is_object() ? update : json::object());
}

// ---------------------------------------------------------------------------
// Routing

void FernLatheACPClient::SessionUpdate(const json& meta, const std::string& sid, const json& update) {
  // The command list is stored before the loading and route checks below, so it is kept even when
  // no turn is registered for the session. Each announcement replaces the whole list, and one
  // without an array empties it.
  if (str(update, "sessionUpdate") == "available_commands_update") {
    std::lock_guard lk(mu_);
    const json& cmds = jmember(update, "availableCommands");
    commands_ = cmds.is_array() ? cmds : json::array();
  }
  // While a session is being loaded its updates are held in arrival order for
  // GetAndClearLoadSessionBuf and do not reach a turn's queue.
  if (IsLoadSessionActive()) {
    std::lock_guard lk(loadSessionBufMu_);
    loadSessionBuf_.push_back({meta, sid, update});
    return;
  }
  EventQueuePtr q;
  ContextPtr turn;
  DebouncerPtr d;
  {
    // The route and debouncer are copied under the lock and used after it is released, so mapping
    // an update does not hold up other users of mu_. An update for a session without a route is
    // dropped.
    std::lock_guard lk(mu_);
    auto it = sessionRoutes_.find(sid);
    if (it == sessionRoutes_.end()) return;
    q = it->second.q;
    turn = it->second.turn;
    auto dit = debouncers_.find(sid);
    if (dit != debouncers_.end()) d = dit->second;
  }
  mapACPSessionUpdate(q, turn, connRef_.lock(), d, update);
}

void FernLatheACPClient::RegisterSession(const std::string& acpSID, const EventQueuePtr& q, const ContextPtr& turn) {
  std::lock_guard lk(mu_);
  // Route and debouncer are replaced together, so both refer to the same queue and turn.
  sessionRoutes_[acpSID] = turnRoute{q, turn};
  debouncers_[acpSID] = toolCallDebouncer::New(q, turn, connRef_);
}

void FernLatheACPClient::UnregisterSession(const std::string& acpSID, const EventQueuePtr& q) {
  std::lock_guard lk(mu_);
  auto route = sessionRoutes_.find(acpSID);
  // A null q matches any route. Otherwise the route must still belong to q: if a later turn has
  // registered q2 for this session, a late unregister with q1 leaves the q2 route and debouncer
  // alone.
  bool own = route != sessionRoutes_.end() && (!q || route->second.q == q);
  if (own) {
    sessionRoutes_.erase(route);
    auto it = debouncers_.find(acpSID);
    if (it != debouncers_.end()) {
      it->second->flushAll();
      debouncers_.erase(it);
    }
  }
  // Runs even when the route is no longer the caller's, because a pending request remembers the
  // queue it was shown on. Setting the channel wakes the waiting continuation, which then replies
  // "cancelled" to the agent.
  for (auto p = pendingPermission_.begin(); p != pendingPermission_.end();) {
    if (p->second.SessionID == acpSID && (!q || p->second.Route == q)) {
      p->second.Ch->Set(PermissionOutcome{true, ""});
      p = pendingPermission_.erase(p);
    } else {
      ++p;
    }
  }
}

std::vector<AvailableCommandInfo> FernLatheACPClient::GetCommandsAsInfo() {
  std::lock_guard lk(mu_);
  std::vector<AvailableCommandInfo> out;
  if (!commands_.is_array()) return out;
  for (const auto& c : commands_) {
    AvailableCommandInfo info{str(c, "name"), str(c, "description"), ""};
    // contains() is false on a non-object, so a malformed entry yields an info with empty fields
    // and does not throw.
    if (c.contains("input") && c["input"].is_object()) info.InputHint = str(c["input"], "hint");
    out.push_back(std::move(info));
  }
  return out;
}

bool FernLatheACPClient::IsLoadSessionActive() {
  auto c = connRef_.lock();
  return c && c->IsLoadSessionActive();
}

std::vector<SessionNotification> FernLatheACPClient::GetAndClearLoadSessionBuf() {
  std::lock_guard lk(loadSessionBufMu_);
  std::vector<SessionNotification> out;
  // Swapping under the lock takes and empties the buffer in one step, so an update is handed out
  // once and none arriving meanwhile is lost.
  out.swap(loadSessionBuf_);
  return out;
}

// ---------------------------------------------------------------------------
// Permissions

void FernLatheACPClient::RegisterPendingPermissionForTest(const std::string& key, const PendingPermissionForTest& p) {
  std::lock_guard lk(mu_);
  // The record gets no options and no route here, so it can be answered through RespondPermission
  // by cancelling, and UnregisterSession settles it when called with a null queue.
  pendingPermission rec;
  rec.SessionID = p.SessionID;
  rec.ToolCallID = p.ToolCallID;
  rec.Ch = std::make_shared<OneShot<PermissionOutcome>>();
  pendingPermission_[key] = std::move(rec);
}

// Never blocks. False means the lock was busy and *pending was left untouched; read *pending only
// after true.
bool FernLatheACPClient::TryHasPendingFor(const std::string& acpSID, bool* pending) {
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock()) return false;
  *pending = false;
  for (const auto& [k, p] : pendingPermission_)
    if (p.SessionID == acpSID) *pending = true;
  return true;
}

// Returns an empty function for methods that have no two-step form; those go through
// HandleRequest.
std::function<RpcReply()> FernLatheACPClient::BeginRequest(const std::string& method, const json& params,
                                                          const ContextPtr& ctx) {
  if (method == "session/request_permission") return beginPermission(ctx, params);
  return nullptr;
}

RpcReply FernLatheACPClient::RequestPermission(const ContextPtr& ctx, const json& params) {
  return beginPermission(ctx, params)();
}

// The channel is compared as well as the key, since a repeated request for the same tool call
// overwrites the entry. The earlier request must not remove the later one's record.
void FernLatheACPClient::removePending(const std::string& key, const std::shared_ptr<OneShot<PermissionOutcome>>& ch) {
  std::lock_guard lk(mu_);
  auto it = pendingPermission_.find(key);
  if (it != pendingPermission_.end() && it->second.Ch == ch) pendingPermission_.erase(it);
}

// Does its work in two steps. The call itself records the request and emits its event, so both are
// done in message order; the returned function yields the reply and, unless the outcome is already
// settled, waits for the user.
std::function<RpcReply()> FernLatheACPClient::beginPermission(const ContextPtr& ctxIn, const json& params) {
  auto cancelled = [] { return RpcReply::Ok(outcomeJSON({true, ""})); };
  const json& options = jmember(params, "options");
  // Without options nothing could be selected, so the request is cancelled before any event is
  // shown.
  if (!options.is_array() || options.empty()) return cancelled;
  std::string sid = jstr(params, "sessionId");
  const json& toolCall = jmember(params, "toolCall");
  std::string toolCallID = jstr(toolCall, "toolCallId");
  std::string key = PermissionKey(sid, toolCallID);
  std::string toolName = extractToolName(jstr(toolCall, "title"), jstr(toolCall, "kind"), "", {});
  std::string toolInput;
  const json& rawInput = jmember(toolCall, "rawInput");
  if (!rawInput.is_null()) {
    try {
      // Strict dumping throws on invalid UTF-8. The request then goes ahead with an empty input
      // text.
      toolInput = rawInput.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const std::exception&) {
      toolInput.clear();
    }
  }
  // Each option is rebuilt with its three fields as strings, whatever the agent sent, so the
  // lookups further down find the keys present and of the right type.
  json opts = json::array();
  for (const auto& o : options) {
    json one = {{"optionId", jstr(o, "optionId")}, {"name", jstr(o, "name")}, {"kind", jstr(o, "kind")}};
    if (o.is_object() && o.contains("_meta")) one["_meta"] = o["_meta"];
    opts.push_back(std::move(one));
  }

  auto ch = std::make_shared<OneShot<PermissionOutcome>>();
  EventQueuePtr route;
  ContextPtr turn;
  {
    // The route lookup and the insert share one lock. Were they apart, UnregisterSession could run
    // in between and leave a pending request that it never cancelled.
    std::lock_guard lk(mu_);
    auto it = sessionRoutes_.find(sid);
    if (it != sessionRoutes_.end()) {
      route = it->second.q;
      turn = it->second.turn;
      pendingPermission_[key] = pendingPermission{sid, toolCallID, toolName, toolInput, opts, ch, route};
    }
  }
  if (!route) return cancelled;

  auto conn = connRef_.lock();
  bool autoApprove = conn && conn->IsAutoApprove();
  json input = {{"options", opts}, {"permissionId", "perm_" + toolCallID}, {"session_id", sid},
                {"toolCallId", toolCallID}, {"toolInput", toolInput}, {"toolName", toolName}};
  if (autoApprove) input["autoApproved"] = true;
  StreamEvent req = StreamEvent::Of(ev::ToolUse);
  req.Tool = ToolCall{"PermissionApproval", "perm_" + toolCallID, encodeCompactJSON(input), "", "", false};
  // Sent here, on the connection's notification thread, so the request
  // shows after every update the agent sent before it.
  forwardACPEvent(route, std::move(req), turn);

  if (autoApprove) {
    // A one-time allowance is the narrower grant, so it is preferred over
    // an "always" option wherever the agent listed it.
    std::string chosen;
    // Kind is the outer loop, so the agent's order decides only between options of the same kind.
    // With allow_always listed before allow_once, the first pass still picks allow_once.
    for (const char* kind : {"allow_once", "allow_always"}) {
      for (const auto& o : opts)
        if (o["kind"] == kind) {
          chosen = o["optionId"];
          break;
        }
      if (!chosen.empty()) break;
    }
    // An allow option with an empty id counts as not found, and the user is asked after all.
    if (!chosen.empty()) {
      log::Info("acp: auto-approving permission request",
                {{"session_id", sid}, {"tool_call_id", toolCallID}, {"tool_name", toolName}, {"option_id", chosen}});
      // The record goes before the result is sent, so a user's answer arriving now gets NotFound
      // and cannot settle the request a second time.
      removePending(key, ch);
      forwardACPEvent(route, permissionResult(toolCallID, "success", "Auto-Approved"), turn);
      return [chosen] { return RpcReply::Ok(outcomeJSON({false, chosen})); };
    }
    log::Warn("acp: auto-approve mode but no allow option found, falling back to interactive",
              {{"session_id", sid}, {"tool_call_id", toolCallID}});
  }

  // The waiting loop dereferences ctx, so a null one is replaced by the background context.
  ContextPtr ctx = ctxIn ? ctxIn : Context::Background();
  // self keeps the client alive until the continuation is destroyed. The connection is captured
  // weakly, so a continuation that has not run yet does not hold it; once running, it keeps the
  // locked connection until it replies.
  auto self = shared_from_this();
  std::weak_ptr<ACPConn> weakConn = conn;
  std::shared_ptr<Host> host = host_;
  return [self, ctx, key, ch, route, turn, sid, toolCallID, toolName, opts, weakConn, host]() {
    log::Info("acp: permission request pending user response",
              {{"session_id", sid}, {"tool_call_id", toolCallID}, {"tool_name", toolName}});
    auto conn = weakConn.lock();
    std::string chatSID = conn ? conn->FernlatheSID() : "";
    if (conn && host) host->PermissionStateChanged(chatSID, true, toolName);

    // WaitFor can come back without an answer, so the wait is repeated until there is one or ctx
    // is done.
    std::optional<PermissionOutcome> answer;
    while (!answer && !ctx->Done()) answer = ch->WaitFor(kForever, ctx);
    if (!answer) answer = ch->WaitFor(std::chrono::milliseconds(0));  // an answer that raced the cancel wins
    if (!answer) {
      self->removePending(key, ch);
      return RpcReply::Cancelled();
    }
    // RespondPermission and UnregisterSession erase the record themselves, so after either of them
    // this finds nothing to remove.
    self->removePending(key, ch);
    if (conn && host) host->PermissionStateChanged(chatSID, false, "");
    StreamEvent result = permissionResult(toolCallID, "error", "Cancelled");
    if (!answer->Cancelled) {
      // A chosen reject option is a refusal, not an approval.
      std::string kind, name;
      for (const auto& o : opts)
        if (o["optionId"] == answer->OptionID) {
          kind = o["kind"];
          name = o["name"];
        }
      // Tests for a prefix, so "reject_once" and "reject_always" both count. An option named "No"
      // of kind reject_once shows as "Rejected: No (reject_once)". The agent still receives
      // "selected" with that option's id; the error status is for the chat event.
      if (kind.rfind("reject", 0) == 0)
        result = permissionResult(toolCallID, "error",
                                  "Rejected: " + (name.empty() ? answer->OptionID : name) + " (" + kind + ")");
      else
        result = permissionResult(toolCallID, "success", "Approved");
    }
    forwardACPEvent(route, std::move(result), turn);
    return RpcReply::Ok(outcomeJSON(*answer));
  };
}

RespondResult FernLatheACPClient::RespondPermission(const std::string& key, const std::string& optionID,
                                                    bool cancelled) {
  std::shared_ptr<OneShot<PermissionOutcome>> ch;
  {
    std::lock_guard lk(mu_);
    auto it = pendingPermission_.find(key);
    // Also the result for a second answer to the same request, as the first one erased the record.
    if (it == pendingPermission_.end()) return RespondResult::NotFound;
    if (!cancelled) {
      bool offered = false;
      for (const auto& o : it->second.Options)
        if (o.value("optionId", "") == optionID) offered = true;
      // An answer must be one of the choices the agent gave; the request
      // keeps waiting for a valid one.
      if (!offered) return RespondResult::OptionNotOffered;
    }
    // Channel and record are taken in the same locked step as the lookup, so of two answers
    // arriving together just one reaches the channel.
    ch = it->second.Ch;
    pendingPermission_.erase(it);
  }
  // Set after mu_ is released, because the woken continuation takes mu_ in removePending.
  ch->Set(cancelled ? PermissionOutcome{true, ""} : PermissionOutcome{false, optionID});
  return RespondResult::Answered;
}

// ---------------------------------------------------------------------------
// Files

std::string FernLatheACPClient::isPathAllowed(const std::string& path) {
  // The result is the reason for refusal, and an empty string means the path is allowed.
  if (path.empty() || path[0] != '/') return "path must be absolute: " + path;
  std::string root = projectDir();
  if (root.empty() || !isPathUnderRoot(path, root)) return "path not under allowed roots: " + path;
  auto prot = protectedDirs();
  if (!prot) return "path not under allowed roots: " + path;  // protected folders unknown: refuse
  // A protected folder wins over the project root, so a path inside both is refused.
  for (const auto& p : *prot)
    if (!p.empty() && isPathUnderRoot(path, p)) return "path not under allowed roots: " + path;
  return "";
}

RpcReply FernLatheACPClient::ReadTextFile(const json& params) {
  std::string path = str(params, "path");
  if (auto e = isPathAllowed(path); !e.empty()) return RpcReply::Internal(e);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return RpcReply::Internal("open " + path + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return RpcReply::Internal("read " + path + ": is a directory");
  if (static_cast<size_t>(st.st_size) > kMaxAgentFileRead)
    return RpcReply::Internal("file too large: " + path + " (" + std::to_string(st.st_size) + " bytes, limit " +
                              std::to_string(kMaxAgentFileRead) + ")");
  std::ifstream f(path, std::ios::binary);
  if (!f) return RpcReply::Internal("open " + path + ": " + std::strerror(errno));
  std::string data;
  // Asks for one byte more than the limit, which tells a file of exactly the limit from a longer
  // one. This also catches a file that grew after the stat above.
  data.resize(kMaxAgentFileRead + 1);
  f.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(f.gcount()));
  if (data.size() > kMaxAgentFileRead) return RpcReply::Internal("file too large: " + path);

  bool hasLine = params.contains("line") && params["line"].is_number_integer();
  bool hasLimit = params.contains("limit") && params["limit"].is_number_integer();
  if (!hasLine && !hasLimit) return RpcReply::Ok(json{{"content", data}});
  // Splitting keeps the text after the last newline as a piece: "a\nb\n" gives "a", "b" and "".
  // Joining all the pieces again therefore restores the final newline.
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t nl = data.find('\n', start);
    if (nl == std::string::npos) {
      pieces.push_back(data.substr(start));
      break;
    }
    pieces.push_back(data.substr(start, nl - start));
    start = nl + 1;
  }
  int64_t line = hasLine ? params["line"].get<int64_t>() : 0;
  size_t first = line > 0 ? static_cast<size_t>(line - 1) : 0;
  // A start beyond the last line is an empty result, not an error.
  if (first >= pieces.size()) return RpcReply::Ok(json{{"content", ""}});
  size_t end = pieces.size();
  // A limit of zero or less is treated as no limit.
  if (hasLimit && params["limit"].get<int64_t>() > 0)
    end = std::min(end, first + static_cast<size_t>(params["limit"].get<int64_t>()));
  std::string out;
  for (size_t i = first; i < end; ++i) out += (i > first ? "\n" : "") + pieces[i];
  return RpcReply::Ok(json{{"content", out}});
}

RpcReply FernLatheACPClient::WriteTextFile(const json& params) {
  std::string path = str(params, "path");
  if (auto e = isPathAllowed(path); !e.empty()) return RpcReply::Internal(e);
  std::string content = str(params, "content");
  fs::path p(path);
  fs::path dir = p.parent_path();
  std::error_code ec;
  // Creates missing parent folders; ones that already exist are not an error.
  fs::create_directories(dir, ec);
  if (ec) return RpcReply::Internal("mkdir " + dir.string() + ": " + ec.message());
  // Through a temporary file in the same folder and a rename, so a failed
  // write never leaves a half-written file behind.
  std::string tmpl = (dir / ("." + p.filename().string() + ".fl-XXXXXX")).string();
  // mkostemp writes the generated name over the X's, so it needs a writable, null-terminated
  // buffer. O_CLOEXEC keeps the descriptor from leaking into programs started meanwhile.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return RpcReply::Internal("open " + path + ": " + std::strerror(errno));
  std::string tmp(buf.data());
  // mkostemp creates the file readable by its owner alone, so the mode has to be set: an existing
  // file's own bits, such as 0755 on a script, or 0644 for a new file.
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  ::fchmod(fd, mode);
  size_t off = 0;
  // write may take only part of the data. If it accepts 6 of 10 bytes, off becomes 6 and the next
  // round sends the other 4. An interrupted call is simply tried again.
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is copied first, since close and unlink may change errno.
      std::string e = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return RpcReply::Internal("write " + path + ": " + e);
    }
    off += static_cast<size_t>(n);
  }
  // close can report a write error that surfaced late. The || then skips the rename, so the old
  // file stays in place.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string e = std::strerror(errno);
    ::unlink(tmp.c_str());
    return RpcReply::Internal("write " + path + ": " + e);
  }
  return RpcReply::Ok(json::object());
}

}  // namespace fl::ai::acp
