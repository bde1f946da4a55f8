// The session executor: folds one agent run (the backend's event queue) into
// the stored answer. It forwards live events to the turn's live queue, keeps
// the answer's blocks and tool-call rows current, rewrites the growing
// answer every 5th counted event and every flush interval, and finalises
// content, metadata and raw output when the run ends. One executor serves
// one run and is used by one thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "ai/acp/conn.h"
#include "ai/blocks.h"
#include "ai/contract.h"
#include "chat/runtime.h"

namespace fl::chat {

struct ExecutorConfig {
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
};

struct RunResult {
  std::string CancelReason;  // "user", "disconnect" or ""
  bool Empty = false;        // ended by done/error without a block or cancel reason
  bool Done = false;         // ended by a done or error event
  ai::Blocks Blocks;
  ai::Metadata Meta;
  std::string RawOutput;
  int64_t WallMs = 0;
  int64_t MessageID = 0;  // the finalised row
  // Set when the run failed: an error event, or a backend that ended its
  // queue without done while the turn was not cancelled.
  std::string ErrorText;
  std::string ErrorReason;
};

// How long Finalize waits for a cancelled or failed run's producer to close
// its queue (its last raw output comes with the close).
inline constexpr auto kRawOutputGrace = std::chrono::seconds(2);

inline constexpr const char* kBackendEndedText = "AI backend ended without completing the response";

class SessionExecutor {
 public:
  SessionExecutor(ContextPtr ctx, ExecutorConfig cfg);

  RunResult RunWithChannel(const ai::EventQueuePtr& events);
  RunResult Finalize(RunResult r, const ai::EventQueuePtr& events);

  int64_t StreamingMessageID() const { return cfg_.StreamingMessageID; }

 private:
  bool handleNonTerminal(const ai::StreamEvent& ev);  // true: stop
  bool forward(const ai::StreamEvent& ev);            // true: stop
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
  ai::Blocks blocks_;
  std::optional<ai::Metadata> meta_;
  std::string raw_;
  int64_t count_ = 0;
  std::string errText_, errReason_;
  std::string capturedID_;    // the agent's session id, stored once the run succeeded
  bool sessionReset_ = false;  // the agent refused the stored id and started afresh
};

// The stored answer object {"blocks", "cancelled" (only when true),
// "metadata" (when given)}, compact, keys in that order.
std::string BuildAnswerJSON(const ai::Blocks& blocks, const ai::Metadata* meta, bool cancelled);

}  // namespace fl::chat
