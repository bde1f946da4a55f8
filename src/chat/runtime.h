// The in-memory state of chat sessions whose turn is running: the running
// set, each running turn's live queue, cancel context, cancel reason and
// stream-reader claim, the follow-up queues, the session events, and the
// closing of answers a stopped turn left streaming.
//
// Everything a turn registers lives in one Turn record, created and
// registered together with the running mark in one step (TryStartTurn), so a
// cancel or a stream request that arrives right after the POST answer always
// finds the turn. A record is removed only by its own turn (FinishTurn
// compares identities), so the end of an old turn never tears down a newer
// one of the same session, and a cancel reason never outlives its turn.
//
// Locks: mu_ guards the maps only and is held for single map operations; no
// event, database access or other lock is taken while it is held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/contract.h"
#include "chat/followup_queue.h"
#include "chat/live_queue.h"
#include "chat/session_events.h"
#include "core/context.h"
#include "db/database.h"
#include "model/chat.h"

namespace fl::chat {

// The reason a turn is cancelled with when the server begins to stop; a
// scheduled run cut short by it counts as failed, not as a user's cancel.
inline constexpr const char* kServerStopping = "server stopping";

class Turn {
 public:
  Turn(uint64_t id, std::string sessionID, ContextPtr ctx)
      : ID(id), SessionID(std::move(sessionID)), Live(std::make_shared<LiveQueue>()), Ctx(std::move(ctx)) {}

  const uint64_t ID;
  const std::string SessionID;
  const LiveQueuePtr Live;
  const ContextPtr Ctx;  // the turn context; cancelled by a user's cancel and at the turn's end

  void SetCancelReason(const std::string& r) {
    std::lock_guard lk(mu_);
    reason_ = r;
  }
  // Returns the reason once; "" afterwards or when none was set.
  std::string TakeCancelReason() {
    std::lock_guard lk(mu_);
    return std::exchange(reason_, std::string());
  }

  // The one stream reader of this turn. A claim taken while a departed
  // reader still discards events (ReleaseAndDrain) stops that reader and
  // waits for its pop to return, so every event from here on is the new
  // reader's.
  bool TryClaim();
  void ReleaseClaim() { claimed_ = false; }

  // Why ReleaseAndDrain stopped.
  struct DrainEnd {
    enum Kind { Terminal, Closed, Claimed } kind;
    std::string type;  // the terminal event's type
  };
  // For a reader whose client went away: gives the claim up at once (a
  // reloaded tab streams again without waiting for the turn's end) and
  // discards events until the turn's closing event, the queue's close, or
  // another reader's claim. Events nobody reads would otherwise fill the
  // queue and reach the next reader stale.
  DrainEnd ReleaseAndDrain();

  // The stored answer the turn is writing now (its placeholder row); 0
  // until the first run has stored one. Set before the run's first event is
  // forwarded, so a stream that relays that event already knows the row.
  void SetAnswerID(int64_t id) { answerID_ = id; }
  int64_t AnswerID() const { return answerID_; }

  // The answer as the running executor holds it: its row and the row's
  // stored form. The stored copy is written about once a second, so a chat
  // reloaded mid-answer reads this one to show everything streamed so far
  // (what follows comes through the stream).
  struct AnswerView {
    int64_t MessageID = 0;
    std::string Content;
    // The last numbered event (ai::StreamEvent::Seq) the content holds.
    uint64_t Seq = 0;
  };
  // Set by the executor while it runs, cleared (empty) before it ends; the
  // clearing waits for a CurrentAnswer in progress.
  void SetAnswerView(std::function<AnswerView()> fn) {
    std::lock_guard lk(viewMu_);
    view_ = std::move(fn);
  }
  std::optional<AnswerView> CurrentAnswer() {
    std::lock_guard lk(viewMu_);
    if (!view_) return std::nullopt;
    return view_();
  }

  // The events that build the answer are numbered in the order they are
  // folded into it, across the turn's runs. A client that showed an answer
  // view up to number n asks the stream for what follows n: the events a
  // departed reader took from the live queue meanwhile are kept here (the
  // newest few thousand) and sent again, and what the view already holds is
  // skipped, so a resumed answer has neither holes nor repeats.
  uint64_t NextSeq() { return ++seq_; }
  uint64_t LastSeq() const { return seq_; }

  // Every event the reader (or a departed reader's drain) takes from the
  // live queue is kept in order, at positions 1, 2, ...; further readers of
  // the same turn (another tab or device) follow them from here.
  struct Kept {
    uint64_t pos = 0;
    ai::StreamEvent event;
  };
  void Keep(const ai::StreamEvent& e);
  // The reader is done: nothing more will be kept.
  void CloseKept();
  // The kept numbered events after number seq (and the closing event once
  // kept), and the position after which later events will be kept.
  std::vector<ai::StreamEvent> KeptAfter(uint64_t seq, uint64_t* end = nullptr);
  // The events kept after position pos, waiting until `until` for the first
  // one; *closed is set once CloseKept was called and all are taken.
  std::vector<Kept> KeptSince(uint64_t pos, Clock::time_point until, bool* closed);

 private:
  friend class SessionRuntime;
  std::atomic<int64_t> answerID_{0};
  std::atomic<uint64_t> seq_{0};
  std::mutex keptMu_;
  std::condition_variable keptCv_;
  std::deque<Kept> kept_;
  uint64_t keptEnd_ = 0;  // the position of the newest kept event
  size_t keptBytes_ = 0;
  bool keptClosed_ = false;
  std::mutex viewMu_;
  std::function<AnswerView()> view_;
  std::mutex mu_;
  std::string reason_;
  std::atomic<bool> claimed_{false};
  std::mutex drainMu_;     // held by a departed reader while it discards events
  ContextPtr drainStop_;   // (mu_) cancels that reader's wait
  std::atomic<bool> cancelable_{true};  // the cancel registration
};
using TurnPtr = std::shared_ptr<Turn>;

class SessionRuntime {
 public:
  struct Deps {
    SessionEventSink* events = nullptr;  // null: events are dropped
    // Where turns' answers are closed and sessions touched; null: nothing is
    // stored (tests of the running state alone).
    db::Database* db = nullptr;
    // Asks the agent connection of a session to cancel its running prompt.
    std::function<void(const std::string& sessionID)> cancelAgentTurn;
    // Runs after a turn completed (the chat summary plugs in here).
    std::function<void(const std::string& sessionID)> onCompleted;
  };
  explicit SessionRuntime(Deps deps);

  // Running set.
  bool IsSessionRunning(const std::string& sessionID);
  std::vector<std::string> GetRunningSessionIDs();
  // Marks the session running, registers a new turn (live queue, turn
  // context under parent, cancel registration) and emits "running" (not
  // when quiet: scheduled runs announce themselves as task events); null
  // when the session already runs.
  TurnPtr TryStartTurn(const std::string& sessionID, const ContextPtr& parent, bool quiet = false);
  // Marking not running closes answers left streaming.
  void SetSessionRunning(const std::string& sessionID, bool running, bool quiet = false);

  // The end of a turn's worker: drops the cancel registration, cancels the
  // turn context, unregisters and closes the live queue (only this turn's),
  // marks the session not running, emits "completed", and, unless a newer
  // turn already runs, closes answers left streaming. Quiet: no
  // "completed" event and no chat summary.
  void FinishTurn(const TurnPtr& turn, bool quiet = false);
  // Drops the cancel registration (a cancel arriving later finds none).
  void UnregisterCancel(const TurnPtr& turn) { turn->cancelable_ = false; }

  // Cancels the running turn with the reason "user"; always true. The
  // session stays running until the turn's worker ends (FinishTurn), so
  // what is sent meanwhile is queued behind the cancelled turn's rows.
  bool CancelSession(const std::string& sessionID);
  // Cancels every registered turn and asks their agents to stop, without a
  // user's reason: the server is going away. Queues are left alone.
  void CancelAllTurns(const std::string& why);

  // The registered turn of a session (its live queue), or null.
  TurnPtr GetTurn(const std::string& sessionID);
  // Offers an ordinary event to the session's live queue without waiting.
  bool SendSessionEvent(const std::string& sessionID, ai::StreamEvent ev);

  // Session events.
  void EmitSessionEvent(const std::string& sessionID, const std::string& status, bool hasNewMessages,
                        const std::string& toolName = "");

  FollowUpQueue& Queue() { return queue_; }

  // Closes the session's assistant answers still marked streaming.
  void FinalizeOrphanedStreamingMessages(const std::string& sessionID);

 private:
  void markNotRunning(const std::string& sessionID, bool quiet, bool finalize);

  Deps deps_;
  FollowUpQueue queue_;
  std::mutex mu_;
  std::map<std::string, uint64_t> running_;  // session -> turn id (0: not a chat turn)
  std::map<std::string, TurnPtr> turns_;
  uint64_t nextTurn_ = 1;
};

// Preview of one answer: the first non-empty text after the last tool call,
// else the longest text; cut to 512 characters plus "…".
std::string extractPreviewFromBlocks(const std::vector<model::ContentBlock>& blocks);
std::string getSessionResponsePreview(db::Database& database, const std::string& sessionID);
std::string getSessionResponsePreview(const std::string& sessionID);

}  // namespace fl::chat
