// Writes the pieces of growing answers (chat/streaming_answer.h) for many
// running turns, off the turns' own threads.
//
// A flush of a growing answer used to be a transaction of its own, written
// by the executor that then forwarded nothing until the single write lock
// and the commit were through. With many turns at once the commits queued
// behind each other, and every turn's live lines waited for its place in
// that queue. Here an executor hands its pieces over and goes on at once;
// one thread writes what every answer handed over since its last write in
// one transaction. Pieces of a row not written yet are merged with the
// newer ones of the same row, so memory stays bounded by the answers' sizes
// however far the writes fall behind.
//
// Nothing is lost by going through here: the growing answer is only a copy
// for readers while the turn runs, and the executor writes the final answer
// itself (Forget drops what it supersedes). A failed write is reported to
// the row's executor (TakeFailed), which then hands over the whole answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "chat/streaming_answer.h"
#include "core/workers.h"
#include "db/chat_store.h"

namespace fl::db {
class Database;
}

namespace fl::chat {

class AnswerFlusher {
 public:
  // How long a write waits, once something is handed over, for the pieces
  // of other answers to join it. Each transaction's commit costs a sync of
  // the database's log: with many turns at once, writing every answer's
  // flush as it comes kept the single write lock busy most of the time, and
  // everything else that writes (a turn's start) waited behind it.
  static constexpr std::chrono::milliseconds kGather{200};

  explicit AnswerFlusher(db::Database& db, std::chrono::milliseconds gather = kGather);
  ~AnswerFlusher();  // Stop
  AnswerFlusher(const AnswerFlusher&) = delete;
  AnswerFlusher& operator=(const AnswerFlusher&) = delete;

  // Queues what a flush of the row's answer writes. Never waits.
  void Submit(int64_t messageID, AnswerPieces pieces);
  // The row's final content is being written: what is queued for it is no
  // longer needed.
  void Forget(int64_t messageID);
  // True, once, when a write of the row failed since the last call.
  bool TakeFailed(int64_t messageID);
  // Blocks until everything queued before the call has been written (or
  // failed); the write waiting to gather more goes at once.
  void Drain();
  // Writes nothing more and joins the writer. Safe twice.
  void Stop();

 private:
  void writePending();

  db::Database& db_;
  const std::chrono::milliseconds gather_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, db::StreamingPieceSet> pending_;
  std::set<int64_t> failed_;
  bool posted_ = false;
  bool hurry_ = false;  // a Drain or Stop wants the gathering write now
  uint64_t submitted_ = 0, written_ = 0;  // writes handed over / done
  BoundedPool writer_{"answer-flush", 1};
};

}  // namespace fl::chat
