// The session executor: folds one agent run (the backend's event queue) into
// the stored answer. It forwards live events to the turn's live queue, keeps
// the answer's blocks and tool-call rows current, stores the growing answer
// as it changes, and finalises content, metadata and raw output when the run
// ends. One executor serves one run and is used by one thread.
//
// Cost: storing an answer costs time and bytes in proportion to its size.
// A flush writes only the pieces of the encoded answer that changed since
// the previous one (chat/streaming_answer.h), and happens when the folded
// text since the last flush reaches FlushBytes or, with anything new, at the
// flush interval; the final answer is written once at the end.
//
// Nothing between the agent and the stored answer is dropped: the backends
// wait for room in the run's queue, so an executor that falls behind holds
// back the agent. Only the copy for the browser may be coalesced or skipped
// (the browser then reads the stored answer), so a slow or absent browser
// never slows the run.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "ai/acp/conn.h"
#include "ai/blocks.h"
#include "ai/contract.h"
#include "chat/runtime.h"
#include "chat/streaming_answer.h"

namespace fl::chat {

class AnswerFlusher;
class UnsavedAnswers;

struct ExecutorConfig {
  db::Database* DB = nullptr;  // where the answer is stored; required
  bool Scheduled = false;
  std::string ProjectPath;
  std::string Backend;
  std::string SessionID;
  std::string AgentID;
  int64_t StreamingMessageID = 0;  // the placeholder row; 0 when unknown
  TurnPtr Turn;                    // live queue and cancel reason; may be null
  // Cached agent state of the session's protocol connection (mode and
  // thinking effort for the final metadata); may be empty.
  std::function<ai::acp::CachedState(const std::string& sessionID)> CachedState;
  Clock::duration FlushInterval = std::chrono::seconds(1);
  // Writes the growing answer's pieces off this thread, batched with other
  // answers'; null: each flush is written here before the run goes on.
  AnswerFlusher* Flusher = nullptr;
  // Folded bytes after which the answer is flushed before the next tick.
  size_t FlushBytes = 64 * 1024;
  // The most an answer keeps; past it the answer is cut with a warning.
  size_t MaxAnswerBytes = 16 * 1024 * 1024;
  // Keeps a final answer whose write failed and writes it later; null: such
  // an answer is only reported (StoreError).
  UnsavedAnswers* Unsaved = nullptr;
};

struct RunResult {
  std::string CancelReason;  // "user", "disconnect" or ""
  bool Empty = false;        // ended by done/error without a block or cancel reason
  bool Done = false;         // ended by a done or error event, its agent's program alive
  ai::Blocks Blocks;
  ai::Metadata Meta;
  std::string RawOutput;
  int64_t WallMs = 0;
  int64_t MessageID = 0;  // the finalised row
  // Set when the run failed: an error event, or a backend that ended its
  // queue without done while the turn was not cancelled.
  std::string ErrorText;
  std::string ErrorReason;
  // Set by Finalize when the final answer could not be written: the cause
  // (the database's error, "disk full: ..." when there was no room).
  std::string StoreError;
};

// How long Finalize waits for a cancelled or failed run's producer to close
// its queue (its last raw output comes with the close).
inline constexpr auto kRawOutputGrace = std::chrono::seconds(2);

inline constexpr const char* kBackendEndedText = "AI backend ended without completing the response";
// The warning that ends an answer cut at MaxAnswerBytes ({} is the limit in
// MiB), with its reason.
inline constexpr const char* kAnswerCutText =
    "The answer is longer than the {} MB an answer may keep; the rest of it was not stored";
inline constexpr const char* kAnswerCutReason = "answer_too_long";
// The error that ends a turn whose answer could not be written ({} is the
// cause), with its reason; the kept answer ends with it as a warning.
inline constexpr const char* kAnswerNotSavedText = "The answer could not be saved: {}";
inline constexpr const char* kAnswerNotSavedReason = "store_failed";

class SessionExecutor {
 public:
  SessionExecutor(ContextPtr ctx, ExecutorConfig cfg);

  RunResult RunWithChannel(const ai::EventQueuePtr& events);
  RunResult Finalize(RunResult r, const ai::EventQueuePtr& events);

  int64_t StreamingMessageID() const { return cfg_.StreamingMessageID; }

 private:
  bool handleNonTerminal(const ai::StreamEvent& ev);  // true: stop
  bool forward(const ai::StreamEvent& ev, uint64_t seq = 0);  // true: stop
  void offerPendingLive();
  void fold(const ai::StreamEvent& ev, uint64_t seq = 0);
  uint64_t nextSeq() { return cfg_.Turn ? cfg_.Turn->NextSeq() : 0; }
  void cutAnswer();
  void upsertToolCall(const std::string& toolID);
  void flush();
  void captureExternalSessionID(const std::string& id);
  void storeExternalSessionID();
  void handleResumeSplit();
  RunResult buildResult(bool done, Clock::time_point start);
  void appendRaw(const std::string& raw);
  std::string answerJSON(const ai::Blocks& blocks, const ai::Metadata* meta, bool cancelled) const;

  ContextPtr ctx_;
  ExecutorConfig cfg_;
  // Held by this thread while it changes the blocks, the metadata or the
  // row, and by a reader of Turn::CurrentAnswer.
  std::mutex viewMu_;
  db::Database& db_;
  ai::Blocks blocks_;
  uint64_t viewSeq_ = 0;  // the last numbered event folded into blocks_ (viewMu_)
  std::optional<ai::Metadata> meta_;
  std::string raw_;
  std::string errText_, errReason_;
  // The agent's program died (a backend_exit warning): the run failed, even
  // when a wrapper around the backend still ends it with done.
  bool exited_ = false;
  std::string capturedID_;    // the agent's session id, stored once the run succeeded
  bool sessionReset_ = false;  // the agent refused the stored id and started afresh

  // The stored form of the growing answer and what changed since it was last
  // written.
  StreamingAnswer answer_;
  bool changed_ = false;
  size_t unflushedBytes_ = 0;
  size_t keptBytes_ = 0;  // counted against MaxAnswerBytes
  bool cut_ = false;
  int64_t flushedBytes_ = 0;  // pieces written for this answer row

  // Text for the browser that found the live queue full, sent when there is
  // room again; and the events the browser missed.
  std::optional<ai::StreamEvent> pendingLive_;
  int64_t liveDropped_ = 0;
};

// The stored answer object {"blocks", "cancelled" (only when true),
// "metadata" (when given)}, compact, keys in that order.
std::string BuildAnswerJSON(const ai::Blocks& blocks, const ai::Metadata* meta, bool cancelled);

}  // namespace fl::chat
