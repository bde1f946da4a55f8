#include "chat/executor.h"

#include <fmt/format.h>

#include "ai/run_io.h"
#include "chat/answer_flusher.h"
#include "chat/unsaved_answers.h"
#include "ai/tool_summary.h"
#include "log/log.h"
#include "model/agent.h"
#include "db/chat_store.h"
#include "db/database.h"
#include "db/tool_calls.h"

namespace fl::chat {

using ai::StreamEvent;
namespace ev = ai::ev;

std::string BuildAnswerJSON(const ai::Blocks& blocks, const ai::Metadata* meta, bool cancelled) {
  model::Json obj = model::Json::object();
  model::Json arr = model::Json::array();
  for (const auto& b : blocks) arr.push_back(b);
  obj["blocks"] = std::move(arr);
  if (cancelled) obj["cancelled"] = true;
  if (meta) {
    nlohmann::json m = *meta;
    obj["metadata"] = model::Json::parse(m.dump());
  }
  return obj.dump(-1, ' ', false, model::Json::error_handler_t::replace);
}

SessionExecutor::SessionExecutor(ContextPtr ctx, ExecutorConfig cfg)
    : ctx_(std::move(ctx)), cfg_(std::move(cfg)), db_(*cfg_.DB) {}

std::string SessionExecutor::answerJSON(const ai::Blocks& blocks, const ai::Metadata* meta, bool cancelled) const {
  return BuildAnswerJSON(blocks, meta, cancelled);
}

RunResult SessionExecutor::RunWithChannel(const ai::EventQueuePtr& events) {
  // While it runs, a reloaded chat reads the answer from here rather than
  // its stored copy, which lags by up to a flush.
  struct ViewRegistration {
    SessionExecutor* ex;
    explicit ViewRegistration(SessionExecutor* e) : ex(e) {
      if (!ex->cfg_.Turn) return;
      {
        // What an earlier run of the turn numbered is not in this answer.
        std::lock_guard lk(ex->viewMu_);
        ex->viewSeq_ = ex->cfg_.Turn->LastSeq();
      }
      ex->cfg_.Turn->SetAnswerView([e] {
        std::lock_guard lk(e->viewMu_);
        return Turn::AnswerView{e->cfg_.StreamingMessageID,
                                e->answerJSON(e->blocks_, e->meta_ ? &*e->meta_ : nullptr, false), e->viewSeq_};
      });
    }
    ~ViewRegistration() {
      if (ex->cfg_.Turn) ex->cfg_.Turn->SetAnswerView(nullptr);
    }
  } view(this);
  auto start = Clock::now();
  auto nextTick = start + cfg_.FlushInterval;
  for (;;) {
    StreamEvent e;
    auto r = events->PopUntil(e, nextTick, ctx_);
    if (r == PopResult::Timeout) {
      offerPendingLive();
      flush();
      nextTick = Clock::now() + cfg_.FlushInterval;
      continue;
    }
    if (r == PopResult::Cancelled || (r == PopResult::Ok && ctx_->Done() && e.Type != ev::Done)) {
      if (r == PopResult::Ok && e.Type == ev::RawOutput) appendRaw(e.RawOutput);
      return buildResult(false, start);
    }
    if (r == PopResult::Closed) {
      // A queue that ends without done while the turn goes on means the
      // backend gave up (its process died or it failed): that is a failure,
      // never a success. A program that died has said so in its warning
      // already, which stays the reason.
      if (!ctx_->Done() && !exited_) {
        StreamEvent err = StreamEvent::Of(ev::Error);
        err.Error = kBackendEndedText;
        err.Reason = ai::reason::BackendExit;
        fold(err);
        errText_ = err.Error;
        errReason_ = err.Reason;
      }
      return buildResult(false, start);
    }
    if (e.Type == ev::Done || e.Type == ev::Error) {
      if (e.Type == ev::Error) {
        fold(e);
        if (e.Tool) upsertToolCall(e.Tool->ID);
        errText_ = e.Error.empty() ? e.Content : e.Error;
        errReason_ = e.Reason;
        // An error the agent reported is a warning of this answer (the turn
        // goes on); the watching client sees it as the stored answer has it.
        // Errors that end the turn reach the client as the final error.
        if (cfg_.Turn && e.Reason != ai::reason::BackendExit && e.Reason != ai::reason::RequestFailed) {
          StreamEvent w = StreamEvent::Text(ev::Warning, errText_);
          w.Reason = e.Reason;
          uint64_t seq = nextSeq();
          forward(w, seq);
          std::lock_guard lk(viewMu_);
          viewSeq_ = seq;
        }
      }
      return buildResult(true, start);
    }
    if (handleNonTerminal(e)) return buildResult(false, start);
  }
}

namespace {

// What goes into the stored answer's blocks. After a cut these are no longer
// kept, and no longer shown live either, so the browser shows what is stored.
bool isBlockEvent(const std::string& t) {
  return t == ev::Content || t == ev::Thinking || t == ev::ThinkingDone || t == ev::ToolUse || t == ev::ToolResult ||
         t == ev::Warning;
}

// The bytes an event adds to the stored answer, near enough: its text, and
// for a tool call a fixed allowance for the slim block (input and output are
// stored in the tool-call rows, not in the answer).
size_t keptBytesOf(const StreamEvent& e) {
  size_t n = e.Content.size() + e.Error.size();
  if (e.Tool) n += 256;
  return n;
}

// Text for the browser that may be joined into one event while the live
// queue is full, and the most of it held back.
bool coalescable(const StreamEvent& e) { return e.Type == ev::Content || e.Type == ev::Thinking; }
constexpr size_t kMaxPendingLiveBytes = 256 * 1024;

}  // namespace

bool SessionExecutor::handleNonTerminal(const StreamEvent& e) {
  if (e.Type == ev::RawOutput) {
    appendRaw(e.RawOutput);
    return false;
  }
  if (e.Type == ev::SessionCapture) {
    if (!e.Content.empty()) captureExternalSessionID(e.Content);
    return false;
  }
  if (isBlockEvent(e.Type)) {
    if (!cut_ && keptBytes_ + keptBytesOf(e) > cfg_.MaxAnswerBytes) cutAnswer();
    if (cut_) return false;
  }
  uint64_t seq = isBlockEvent(e.Type) ? nextSeq() : 0;
  if (cfg_.Turn && forward(e, seq)) return true;
  // An agent process that died is a failed run even when a wrapper closes
  // the run with done afterwards.
  if (e.Type == ev::Warning && e.Reason == ai::reason::BackendExit) {
    errText_ = e.Content;
    errReason_ = e.Reason;
    exited_ = true;
  }
  if (e.Type == ev::Warning && e.Reason == ai::reason::SessionReset) sessionReset_ = true;
  fold(e, seq);
  if (e.Tool) upsertToolCall(e.Tool->ID);
  if (e.Type == ev::ResumeSplit) {
    handleResumeSplit();
    return false;
  }
  if (e.Type == ev::Metadata && e.Meta) {
    {
      std::lock_guard lk(viewMu_);
      meta_ = *e.Meta;
    }
    changed_ = true;
    if (!e.Meta->SessionID.empty()) captureExternalSessionID(e.Meta->SessionID);
  }
  if (unflushedBytes_ >= cfg_.FlushBytes) flush();
  return false;
}

void SessionExecutor::fold(const StreamEvent& e, uint64_t seq) {
  size_t n = keptBytesOf(e);
  keptBytes_ += n;
  size_t i;
  {
    std::lock_guard lk(viewMu_);
    i = ai::AccumulateBlock(blocks_, e);
    if (seq) viewSeq_ = seq;
  }
  if (i == ai::kNoBlock) return;
  answer_.Touch(i);
  changed_ = true;
  unflushedBytes_ += n;
}

// Ends the kept answer with a warning the user sees, live and stored: the
// rest of the run is still read (and its raw output kept) but not stored.
void SessionExecutor::cutAnswer() {
  if (cut_) return;
  cut_ = true;
  log::Warn("answer longer than the stored size limit, the rest is not kept",
            {{"session", cfg_.SessionID}, {"limit", int64_t(cfg_.MaxAnswerBytes)}});
  StreamEvent w = StreamEvent::Text(ev::Warning, fmt::format(fmt::runtime(kAnswerCutText),
                                                             cfg_.MaxAnswerBytes / (1024 * 1024)));
  w.Reason = kAnswerCutReason;
  uint64_t seq = nextSeq();
  if (cfg_.Turn) forward(w, seq);
  size_t i;
  {
    std::lock_guard lk(viewMu_);
    i = ai::AccumulateBlock(blocks_, w);
    if (seq) viewSeq_ = seq;
  }
  answer_.Touch(i);
  changed_ = true;
  flush();
}

bool SessionExecutor::forward(const StreamEvent& e, uint64_t seq) {
  if (ctx_->Done()) return true;
  StreamEvent copy = e;
  copy.Seq = seq;
  if ((e.Type == ev::ToolUse || e.Type == ev::ToolResult) && e.Tool) copy.ToolMeta = ai::ExtractToolCallMeta(e);
  // Order is kept: while text is held back nothing overtakes it.
  offerPendingLive();
  if (pendingLive_) {
    if (coalescable(e) && pendingLive_->Type == e.Type && pendingLive_->Content.size() < kMaxPendingLiveBytes) {
      pendingLive_->Content += e.Content;
      if (seq) pendingLive_->Seq = seq;
      return false;
    }
  } else if (cfg_.Turn->Live->Offer(copy) == PushResult::Ok) {
    return false;
  } else if (coalescable(e)) {
    pendingLive_ = std::move(copy);
    return false;
  }
  // The browser misses this event; it reads the stored answer instead.
  if (liveDropped_++ == 0)
    log::Warn("session stream channel full, dropping event", {{"session_id", cfg_.SessionID}, {"event_type", e.Type}});
  return false;
}

void SessionExecutor::offerPendingLive() {
  if (!pendingLive_ || !cfg_.Turn) return;
  if (cfg_.Turn->Live->Offer(*pendingLive_) != PushResult::Full) pendingLive_.reset();
}

void SessionExecutor::upsertToolCall(const std::string& toolID) {
  if (cfg_.StreamingMessageID == 0 || cfg_.SessionID.empty()) return;
  for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
    if (it->Type != "tool_use" || it->ID != toolID) continue;
    if (auto st = db::UpsertToolCall(db_, cfg_.StreamingMessageID, cfg_.SessionID, it->ID, it->Name, it->Output,
                                     it->Input ? it->Input->dump() : "null", it->Status, it->Summary, it->Done);
        !st)
      log::Warn("upsert tool call failed", {{"toolID", toolID}, {"err", st.error()}});
    return;
  }
}

void SessionExecutor::flush() {
  if (!changed_) return;
  changed_ = false;
  unflushedBytes_ = 0;
  if (cfg_.StreamingMessageID <= 0) {
    // Without the row's id only the whole answer can be written.
    auto st = db::UpdateStreamingMessage(db_, cfg_.ProjectPath, cfg_.Backend, cfg_.SessionID,
                                         answerJSON(blocks_, meta_ ? &*meta_ : nullptr, false));
    if (!st) log::Error("failed to update streaming message", {{"session", cfg_.SessionID}, {"err", st.error()}});
    return;
  }
  // What the flusher could not write is no longer known to be stored: the
  // whole answer goes again.
  if (cfg_.Flusher && cfg_.Flusher->TakeFailed(cfg_.StreamingMessageID)) answer_.Reset();
  AnswerPieces p = answer_.Encode(blocks_, meta_ ? &*meta_ : nullptr);
  if (p.Pieces.empty()) return;
  for (const auto& piece : p.Pieces) flushedBytes_ += piece.size();
  if (cfg_.Flusher) {
    cfg_.Flusher->Submit(cfg_.StreamingMessageID, std::move(p));
    return;
  }
  auto st = db::SaveStreamingPieces(db_, cfg_.StreamingMessageID, p.First, p.Pieces, p.Count);
  if (!st) {
    log::Error("failed to update streaming message", {{"session", cfg_.SessionID}, {"err", st.error()}});
    // What is stored is no longer known: the next flush writes it all.
    answer_.Reset();
    changed_ = true;
  }
}

// An agent's session id is kept only once its run has succeeded: a run that
// failed before the program saved its session (a missing login, say) reports
// an id that every later resume would be refused.
void SessionExecutor::captureExternalSessionID(const std::string& id) {
  if (!id.empty() && capturedID_.empty()) capturedID_ = id;
}

void SessionExecutor::storeExternalSessionID() {
  // After the agent refused the stored id and started afresh, its new id
  // (or none) replaces the old one; otherwise the first id stays.
  if (!sessionReset_ && (capturedID_.empty() || !db::GetExternalSessionID(db_, cfg_.SessionID).empty())) return;
  if (auto st = db::UpdateExternalSessionID(db_, cfg_.SessionID, capturedID_); !st)
    log::Error("failed to save external session ID",
               {{"session", cfg_.SessionID}, {"external_id", capturedID_}, {"err", st.error()}});
}

namespace {

// Writes the final content of the turn's own row (by id, so a newer turn's
// placeholder of the same session is never taken); the newest streaming row
// when the id is unknown. Returns the row id, 0 when nothing changed.
Result<int64_t> finalizeRow(const ExecutorConfig& cfg, int64_t id, const std::string& content) {
  if (id > 0) {
    auto changed = db::FinalizeStreamingMessageByID(*cfg.DB, id, content);
    if (!changed) return Err(changed.error());
    return *changed ? id : 0;
  }
  return db::FinalizeStreamingMessage(*cfg.DB, cfg.ProjectPath, cfg.Backend, cfg.SessionID, content);
}

}  // namespace

void SessionExecutor::handleResumeSplit() {
  log::Info("resume_split received, finalizing current message and starting new one", {{"session", cfg_.SessionID}});
  if (cfg_.Flusher) cfg_.Flusher->Forget(cfg_.StreamingMessageID);
  auto finalized = finalizeRow(cfg_, cfg_.StreamingMessageID, answerJSON(blocks_, meta_ ? &*meta_ : nullptr, false));
  if (!finalized)
    log::Error("failed to finalize pre-resume message", {{"session", cfg_.SessionID}, {"err", finalized.error()}});
  int64_t id = finalized.value_or(0);
  if (id > 0 && meta_) (void)db::SaveMetadata(db_, id, &*meta_);
  if (!raw_.empty()) {
    int64_t rawID = id > 0 ? id : db::GetStreamingMessageID(db_, cfg_.SessionID);
    if (rawID > 0) {
      if (auto st = db::SaveRawResponse(db_, cfg_.SessionID, rawID, cfg_.Backend, raw_); !st)
        log::Error("failed to save raw response", {{"session", cfg_.SessionID}, {"err", st.error()}});
    }
    raw_.clear();
  }
  std::unique_lock view(viewMu_);
  blocks_.clear();
  meta_.reset();
  view.unlock();
  answer_.Reset();
  changed_ = false;
  unflushedBytes_ = 0;
  keptBytes_ = 0;
  cut_ = false;
  flushedBytes_ = 0;
  auto nid = db::AddChatMessage(db_, cfg_.ProjectPath, cfg_.Backend, cfg_.SessionID, "assistant", true, "{\"blocks\":[]}",
                                {}, "");
  if (!nid)
    log::Error("failed to create resume streaming message", {{"session", cfg_.SessionID}, {"err", nid.error()}});
  else if (*nid > 0) {
    std::lock_guard lk(viewMu_);
    cfg_.StreamingMessageID = *nid;
  }
}

void SessionExecutor::appendRaw(const std::string& raw) {
  if (!raw_.empty()) raw_ += "\n";
  raw_ += raw;
}

RunResult SessionExecutor::buildResult(bool done, Clock::time_point start) {
  if (pendingLive_ && cfg_.Turn && !ctx_->Done()) {
    if (cfg_.Turn->Live->OfferLast(std::move(*pendingLive_)) == PushResult::Full) ++liveDropped_;
    pendingLive_.reset();
  }
  if (liveDropped_ > 0)
    log::Warn("session stream missed events, the stored answer has them",
              {{"session_id", cfg_.SessionID}, {"dropped", liveDropped_}});
  RunResult r;
  r.WallMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  ai::Blocks blocks = blocks_;
  if (!cfg_.Scheduled && ai::StringsContainsAnyBlock(blocks, "<ask-question")) blocks = ai::ConvertAskQuestionBlocks(blocks);
  blocks = ai::RemoveRejectedToolBlocks(blocks);
  blocks = ai::MergeConsecutiveThinkingBlocks(blocks);
  if (cfg_.StreamingMessageID > 0 && !cfg_.SessionID.empty()) {
    for (const auto& b : blocks) {
      if (b.Type != "tool_use" || b.ID.rfind("ask-", 0) != 0 || b.Name != "AskUserQuestion") continue;
      if (auto st = db::UpsertToolCall(db_, cfg_.StreamingMessageID, cfg_.SessionID, b.ID, b.Name, b.Output,
                                       b.Input ? b.Input->dump() : "null", b.Status, b.Summary, b.Done);
          !st)
        log::Warn("upsert converted AskUserQuestion tool call failed", {{"toolID", b.ID}, {"err", st.error()}});
    }
  }
  r.Meta = meta_ ? *meta_ : ai::Metadata{};
  r.Meta.WallMs = r.WallMs;
  if (!cfg_.Scheduled && cfg_.Turn) r.CancelReason = cfg_.Turn->TakeCancelReason();
  r.Done = done && !exited_;
  if (r.Done && errText_.empty()) storeExternalSessionID();
  r.Empty = r.Done && blocks.empty() && r.CancelReason.empty();
  r.Blocks = std::move(blocks);
  r.RawOutput = raw_;
  r.ErrorText = errText_;
  r.ErrorReason = errReason_;
  return r;
}

RunResult SessionExecutor::Finalize(RunResult r, const ai::EventQueuePtr& events) {
  // Session settings win over what the agent reported.
  if (cfg_.CachedState) {
    auto st = cfg_.CachedState(cfg_.SessionID);
    if (st.Mode && !st.Mode->CurrentModeID.empty()) r.Meta.Mode = st.Mode->CurrentModeID;
    if (st.ThinkingEffort && !st.ThinkingEffort->CurrentID.empty()) r.Meta.ThinkingEffort = st.ThinkingEffort->CurrentID;
  }
  std::string transport = db::GetSessionTransport(db_, cfg_.SessionID);
  if (transport.empty()) {
    if (auto a = model::LookupAgent(cfg_.AgentID)) transport = a->Transport;
  }
  r.Meta.Transport = transport.empty() ? "cli" : transport;
  if (auto m = db::GetSessionModel(db_, cfg_.SessionID); !m.empty()) r.Meta.Model = m;

  bool cancelled = r.CancelReason == "user" || ctx_->Done();
  if (r.Blocks.empty()) {
    model::ContentBlock w;
    w.Type = "warning";
    if (r.CancelReason == "user") {
      w.Text = "User cancelled";
      w.Reason = "user_cancel";
    } else if (ctx_->Done()) {
      w.Text = "AI response cancelled";
      w.Reason = "context_cancel";
    } else {
      w.Text = "AI returned no content";
      w.Reason = "empty";
      cancelled = false;
    }
    r.Blocks.push_back(w);
  }
  std::string content = answerJSON(r.Blocks, &r.Meta, cancelled);
  if (cfg_.Flusher) cfg_.Flusher->Forget(cfg_.StreamingMessageID);
  auto stored = finalizeRow(cfg_, cfg_.StreamingMessageID, content);
  if (stored && *stored == 0 && cfg_.StreamingMessageID <= 0) {
    // The placeholder was never stored (the write that makes it failed):
    // the answer is added as a row of its own rather than dropped.
    stored = db::AddChatMessage(db_, cfg_.ProjectPath, cfg_.Backend, cfg_.SessionID, "assistant", false, content, {}, "");
  }
  if (stored) {
    r.MessageID = *stored;
  } else {
    log::Error("failed to finalize streaming message", {{"session", cfg_.SessionID}, {"err", stored.error()}});
    // The run reports the failure (its turn ends with it), and the answer,
    // whole and with the failure at its end, stays in memory to be written
    // once the disk has room again.
    r.StoreError = stored.error();
    model::ContentBlock w;
    w.Type = "warning";
    w.Text = fmt::format(fmt::runtime(kAnswerNotSavedText), r.StoreError);
    w.Reason = kAnswerNotSavedReason;
    r.Blocks.push_back(std::move(w));
    if (cfg_.Unsaved)
      cfg_.Unsaved->Keep({cfg_.StreamingMessageID, cfg_.ProjectPath, cfg_.Backend, cfg_.SessionID,
                          answerJSON(r.Blocks, &r.Meta, cancelled)});
  }
  // What storing the answer cost: the pieces written while it grew and the
  // final content, against the final content's size.
  if (r.StoreError.empty())
    log::Info("answer stored", {{"session", cfg_.SessionID},
                                {"msg_id", r.MessageID},
                                {"bytes", int64_t(content.size())},
                                {"flushed_bytes", flushedBytes_}});
  if (r.MessageID > 0) {
    if (auto st = db::SaveMetadata(db_, r.MessageID, &r.Meta); !st)
      log::Warn("failed to save message metadata", {{"msg_id", r.MessageID}, {"err", st.error()}});
  }
  if (events) {
    // A cancelled run's or a dead agent's producer sends what it read only
    // as it closes its queue, after the run here has ended: wait a moment
    // for that close so the answer keeps its raw output.
    bool awaitClose = ctx_->Done() || errReason_ == ai::reason::BackendExit;
    auto until = Clock::now() + kRawOutputGrace;
    for (;;) {
      StreamEvent e;
      if (awaitClose) {
        if (events->PopUntil(e, until) != PopResult::Ok) break;
      } else if (auto got = events->TryPop()) {
        e = std::move(*got);
      } else {
        break;
      }
      if (e.Type == ev::RawOutput) appendRaw(e.RawOutput);
    }
    r.RawOutput = raw_;
  }
  if (!r.RawOutput.empty()) {
    int64_t id = r.MessageID > 0 ? r.MessageID : db::GetStreamingMessageID(db_, cfg_.SessionID);
    if (id > 0) {
      if (auto st = db::SaveRawResponse(db_, cfg_.SessionID, id, cfg_.Backend, r.RawOutput); !st)
        log::Error("failed to save raw response", {{"session", cfg_.SessionID}, {"err", st.error()}});
    }
  }
  return r;
}

}  // namespace fl::chat
