#include "chat/runtime.h"

#include <nlohmann/json.hpp>

#include "sqlite/sqlite.h"
#include "log/log.h"
#include "db/chat_store.h"
#include "db/database.h"

namespace fl::chat {

void to_json(nlohmann::ordered_json& j, const SessionUpdate& u) {
  j = nlohmann::ordered_json{{"session_id", u.SessionID}, {"status", u.Status}, {"has_new_messages", u.HasNewMessages}};
  if (!u.ResponsePreview.empty()) j["response_preview"] = u.ResponsePreview;
  if (!u.SessionTitle.empty()) j["session_title"] = u.SessionTitle;
  if (!u.ProjectPath.empty()) j["project_path"] = u.ProjectPath;
  if (!u.ToolName.empty()) j["tool_name"] = u.ToolName;
}

bool Turn::TryClaim() {
  if (claimed_.exchange(true)) return false;
  ContextPtr stop;
  {
    std::lock_guard lk(mu_);
    stop = drainStop_;
  }
  if (stop) stop->Cancel("stream claimed");
  // Waits for a departed reader's last pop: what it took was queued before
  // this claim.
  std::lock_guard wait(drainMu_);
  return true;
}

namespace {
// What a reader that comes back may be sent again. A resuming client asks
// for what followed the answer view it fetched a moment before, and a
// follower reads as the events come, so only the newest are needed; the cap
// keeps many running turns small.
constexpr size_t kKeptEvents = 1024;
constexpr size_t kKeptBytes = 1 << 20;
size_t keptSize(const ai::StreamEvent& e) { return sizeof(ai::StreamEvent) + e.Content.size() + e.Error.size(); }
}  // namespace

void Turn::Keep(const ai::StreamEvent& e) {
  {
    std::lock_guard lk(keptMu_);
    kept_.push_back(Kept{++keptEnd_, e});
    keptBytes_ += keptSize(e);
    while (!kept_.empty() && (kept_.size() > kKeptEvents || keptBytes_ > kKeptBytes)) {
      keptBytes_ -= keptSize(kept_.front().event);
      kept_.pop_front();
    }
  }
  keptCv_.notify_all();
}

void Turn::CloseKept() {
  {
    std::lock_guard lk(keptMu_);
    keptClosed_ = true;
  }
  keptCv_.notify_all();
}

std::vector<ai::StreamEvent> Turn::KeptAfter(uint64_t seq, uint64_t* end) {
  std::lock_guard lk(keptMu_);
  std::vector<ai::StreamEvent> out;
  // The turn's closing event comes along: a reader that arrives after a
  // departed reader's drain took it still ends the way the turn did.
  for (const auto& k : kept_)
    if (k.event.Seq > seq || IsTerminalEvent(k.event.Type)) out.push_back(k.event);
  if (end) *end = keptEnd_;
  return out;
}

std::vector<Turn::Kept> Turn::KeptSince(uint64_t pos, Clock::time_point until, bool* closed) {
  std::unique_lock lk(keptMu_);
  keptCv_.wait_until(lk, until, [&] { return keptEnd_ > pos || keptClosed_; });
  std::vector<Kept> out;
  for (const auto& k : kept_)
    if (k.pos > pos) out.push_back(k);
  *closed = keptClosed_;
  return out;
}

Turn::DrainEnd Turn::ReleaseAndDrain() {
  ContextPtr stop = Context::WithCancel(nullptr);
  std::unique_lock draining(drainMu_);
  {
    std::lock_guard lk(mu_);
    drainStop_ = stop;
  }
  // Only now: a claim that sees the turn free also sees drainStop_.
  claimed_ = false;
  DrainEnd end{DrainEnd::Closed, ""};
  for (;;) {
    ai::StreamEvent e;
    PopResult r = Live->PopUntil(e, kNoDeadline, stop);
    if (r == PopResult::Ok) Keep(e);
    if (r == PopResult::Closed) break;
    if (r == PopResult::Cancelled) {
      end.kind = DrainEnd::Claimed;
      break;
    }
    if (r == PopResult::Ok && IsTerminalEvent(e.Type)) {
      end = {DrainEnd::Terminal, e.Type};
      break;
    }
  }
  std::lock_guard lk(mu_);
  if (drainStop_ == stop) drainStop_.reset();
  return end;
}

SessionRuntime::SessionRuntime(Deps deps) : deps_(std::move(deps)) {}

bool SessionRuntime::IsSessionRunning(const std::string& sessionID) {
  std::lock_guard lk(mu_);
  return running_.count(sessionID) > 0;
}

std::vector<std::string> SessionRuntime::GetRunningSessionIDs() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, _] : running_) out.push_back(id);
  return out;
}

TurnPtr SessionRuntime::TryStartTurn(const std::string& sessionID, const ContextPtr& parent, bool quiet) {
  TurnPtr t;
  {
    std::lock_guard lk(mu_);
    if (running_.count(sessionID)) return nullptr;
    t = std::make_shared<Turn>(nextTurn_++, sessionID, Context::WithCancel(parent ? parent : Context::Background()));
    running_[sessionID] = t->ID;
    // Replaces a finished turn whose worker is still closing; that worker
    // removes only its own record.
    turns_[sessionID] = t;
  }
  if (!quiet) EmitSessionEvent(sessionID, "running", false);
  return t;
}

void SessionRuntime::SetSessionRunning(const std::string& sessionID, bool running, bool quiet) {
  if (running) {
    {
      std::lock_guard lk(mu_);
      running_[sessionID] = 0;
    }
    if (!quiet) EmitSessionEvent(sessionID, "running", false);
    return;
  }
  markNotRunning(sessionID, quiet, true);
}

void SessionRuntime::markNotRunning(const std::string& sessionID, bool quiet, bool finalize) {
  {
    std::lock_guard lk(mu_);
    running_.erase(sessionID);
  }
  if (finalize) FinalizeOrphanedStreamingMessages(sessionID);
  if (quiet) return;
  EmitSessionEvent(sessionID, "completed", true);
  if (deps_.onCompleted) deps_.onCompleted(sessionID);
}

void SessionRuntime::FinishTurn(const TurnPtr& t, bool quiet) {
  t->cancelable_ = false;
  t->Ctx->Cancel();
  bool newerRuns = false;
  {
    std::lock_guard lk(mu_);
    auto it = turns_.find(t->SessionID);
    if (it != turns_.end() && it->second == t) turns_.erase(it);
    auto r = running_.find(t->SessionID);
    if (r != running_.end()) {
      if (r->second == t->ID)
        running_.erase(r);
      else
        newerRuns = true;
    }
  }
  t->Live->Close();
  // Only now, with this turn's executor done, may rows still marked
  // streaming be taken for orphans; a newer turn's placeholder is not one.
  if (!newerRuns) FinalizeOrphanedStreamingMessages(t->SessionID);
  // The sessions list orders by last activity, and the turn's answers
  // changed after the last message was added.
  if (deps_.db)
    if (auto st = db::TouchSession(*deps_.db, t->SessionID); !st)
      log::Warn("failed to update session time", {{"session_id", t->SessionID}, {"err", st.error()}});
  // A newer turn already running owns the session's state: its own end says
  // "completed", and saying it now would follow that turn's "running".
  if (quiet || newerRuns) return;
  EmitSessionEvent(t->SessionID, "completed", true);
  if (deps_.onCompleted) deps_.onCompleted(t->SessionID);
}

bool SessionRuntime::CancelSession(const std::string& sessionID) {
  TurnPtr t = GetTurn(sessionID);
  if (t && t->cancelable_.exchange(false)) {
    t->SetCancelReason("user");
    queue_.Clear(sessionID);
    t->Ctx->Cancel("cancelled by user");
    if (deps_.cancelAgentTurn) deps_.cancelAgentTurn(sessionID);
    EmitSessionEvent(sessionID, "cancelled", false);
    t->Live->OfferTerminal(ai::StreamEvent::Of(ai::ev::Cancelled));
    // The session stays running until the turn's worker has written its
    // rows (FinishTurn): a message sent meanwhile is queued and runs after
    // them, so the history keeps the order in which messages came. Freeing
    // the session here let a new turn store its message before the
    // cancelled turn stored its answer.
    return true;
  }
  // A turn already cancelled or closing: its worker frees the session.
  if (t) return true;
  if (!IsSessionRunning(sessionID)) return true;
  // Running without a cancellable turn: a run that keeps its own state
  // (scheduled), or a turn already closing. Its own end closes its answer.
  log::Warn("CancelSession: session running but no cancel func, force-clearing", {{"session_id", sessionID}});
  queue_.Clear(sessionID);
  markNotRunning(sessionID, true, false);
  return true;
}

void SessionRuntime::CancelAllTurns(const std::string& why) {
  std::vector<TurnPtr> all;
  {
    std::lock_guard lk(mu_);
    for (const auto& [_, t] : turns_) all.push_back(t);
  }
  for (const auto& t : all) {
    t->Ctx->Cancel(why);
    if (deps_.cancelAgentTurn) deps_.cancelAgentTurn(t->SessionID);
  }
}

TurnPtr SessionRuntime::GetTurn(const std::string& sessionID) {
  std::lock_guard lk(mu_);
  auto it = turns_.find(sessionID);
  return it == turns_.end() ? nullptr : it->second;
}

bool SessionRuntime::SendSessionEvent(const std::string& sessionID, ai::StreamEvent ev) {
  TurnPtr t = GetTurn(sessionID);
  if (!t) return false;
  std::string type = ev.Type;
  if (t->Live->Offer(std::move(ev)) == PushResult::Ok) return true;
  log::Warn("session stream channel full, dropping event", {{"session_id", sessionID}, {"event_type", type}});
  return false;
}

void SessionRuntime::EmitSessionEvent(const std::string& sessionID, const std::string& status, bool hasNewMessages,
                                      const std::string& toolName) {
  if (!deps_.events) return;
  SessionUpdate u;
  u.SessionID = sessionID;
  u.Status = status;
  u.HasNewMessages = hasNewMessages;
  if (deps_.db && (status == "completed" || status == "cancelled")) {
    u.SessionTitle = db::GetSessionTitle(*deps_.db, sessionID).value_or("");
    if (status == "completed") u.ResponsePreview = getSessionResponsePreview(*deps_.db, sessionID);
  }
  if (status == "permission_pending") u.ToolName = toolName;
  if (deps_.db) u.ProjectPath = db::GetSessionProjectPath(*deps_.db, sessionID);
  deps_.events->OnSessionUpdate(u);
}

void SessionRuntime::FinalizeOrphanedStreamingMessages(const std::string& sessionID) {
  using Json = nlohmann::json;  // sorted keys, as every stored answer
  if (!deps_.db) return;
  auto rows = db::GetStreamingMessages(*deps_.db, sessionID);
  if (!rows) return;
  for (const auto& r : *rows) {
    int64_t id = r.ID;
    const std::string& content = r.Content;
    Json obj;
    bool isObject = false;
    try {
      obj = Json::parse(content);
      isObject = obj.is_object();
    } catch (const std::exception&) {
    }
    if (isObject) {
      if (!obj.contains("cancelled")) {
        obj["cancelled"] = true;
        Json blocks = Json::array();
        if (auto it = obj.find("blocks"); it != obj.end() && it->is_array()) blocks = *it;
        blocks.push_back(Json{{"type", "warning"},
                              {"text", "Finalization failed, AI response may be incomplete"},
                              {"reason", "finalize_busy"}});
        obj["blocks"] = std::move(blocks);
      }
    } else {
      obj = Json{{"blocks", Json::array({Json{{"type", "text"}, {"text", content}}})}, {"cancelled", true}};
    }
    std::string updated = obj.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (auto st = db::CloseStreamingMessage(*deps_.db, id, updated); st)
      log::Info("finalized orphaned streaming message on session stop", {{"id", id}, {"session", sessionID}});
    else
      log::Error("failed to finalize orphaned streaming message on session stop",
                 {{"id", id}, {"session", sessionID}, {"err", st.error()}});
  }
}

// ---- previews ------------------------------------------------------------------

namespace {

size_t runeCount(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

// The first n code points of s.
std::string runePrefix(const std::string& s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      count++;
    }
  }
  return s;
}

}  // namespace

std::string extractPreviewFromBlocks(const std::vector<model::ContentBlock>& blocks) {
  size_t start = 0;
  for (size_t i = blocks.size(); i-- > 0;)
    if (blocks[i].Type == "tool_use") {
      start = i + 1;
      break;
    }
  std::string text;
  for (size_t i = start; i < blocks.size(); i++)
    if (blocks[i].Type == "text" && !blocks[i].Text.empty()) {
      text = blocks[i].Text;
      break;
    }
  if (text.empty()) {
    size_t best = 0;
    for (const auto& b : blocks)
      if (b.Type == "text" && !b.Text.empty() && runeCount(b.Text) > best) {
        best = runeCount(b.Text);
        text = b.Text;
      }
  }
  if (runeCount(text) > 512) return runePrefix(text, 512) + "\u2026";
  return text;
}

std::string getSessionResponsePreview(db::Database& database, const std::string& sessionID) {
  auto found = db::GetMessagesBySessionID(database, sessionID);
  if (!found) {
    log::Debug("session_event: failed to get messages for preview",
               {{"session_id", sessionID}, {"error", found.error()}});
    return "";
  }
  const auto& msgs = *found;
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->Role != "assistant") continue;
    std::vector<model::ContentBlock> blocks;
    try {
      auto j = model::Json::parse(it->Content);
      if (!j.is_object() || !j.contains("blocks") || !j["blocks"].is_array()) continue;
      for (const auto& b : j["blocks"]) blocks.push_back(b.get<model::ContentBlock>());
    } catch (const std::exception&) {
      continue;
    }
    if (auto p = extractPreviewFromBlocks(blocks); !p.empty()) return p;
  }
  return "";
}

}  // namespace fl::chat
