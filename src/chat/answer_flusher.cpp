/*
 * Collects answer pieces under mu_ and saves them in batches on one writer thread. Submit merges
 * into pending_ and posts a write unless one is waiting; writePending takes everything at once,
 * and the submitted_ and written_ counters tell Drain when its share is done.
 */
#include "chat/answer_flusher.h"

#include "db/database.h"
#include "log/log.h"

namespace fl::chat {

AnswerFlusher::AnswerFlusher(db::Database& db, std::chrono::milliseconds gather) : db_(db), gather_(gather) {}

AnswerFlusher::~AnswerFlusher() { Stop(); }

void AnswerFlusher::Submit(int64_t messageID, AnswerPieces p) {
  std::lock_guard lk(mu_);
  auto& set = pending_[messageID];
  set.MessageID = messageID;
  // First = 3 with two pieces fills indexes 3 and 4; a Count of 4 then drops index 4 again.
  for (size_t i = 0; i < p.Pieces.size(); ++i) set.Pieces[p.First + int64_t(i)] = std::move(p.Pieces[i]);
  set.Pieces.erase(set.Pieces.lower_bound(p.Count), set.Pieces.end());
  set.Count = p.Count;
  ++submitted_;
  if (posted_) return;  // the write already queued takes this too
  posted_ = true;
  if (!writer_.Post([this] { writePending(); })) {
    // The pool refused the job, so the counters are levelled; otherwise Drain would wait forever.
    posted_ = false;
    pending_.clear();
    written_ = submitted_;
  }
}

void AnswerFlusher::Forget(int64_t messageID) {
  std::lock_guard lk(mu_);
  pending_.erase(messageID);
  failed_.erase(messageID);
}

bool AnswerFlusher::TakeFailed(int64_t messageID) {
  std::lock_guard lk(mu_);
  return failed_.erase(messageID) > 0;
}

void AnswerFlusher::Drain() {
  std::unique_lock lk(mu_);
  uint64_t want = submitted_;
  if (posted_) {
    hurry_ = true;
    cv_.notify_all();
  }
  cv_.wait(lk, [&] { return written_ >= want; });
}

void AnswerFlusher::Stop() {
  {
    std::lock_guard lk(mu_);
    hurry_ = true;
    cv_.notify_all();
  }
  // Called without mu_, which a running writePending needs in order to finish.
  writer_.Stop();
  std::lock_guard lk(mu_);
  posted_ = false;
  written_ = submitted_;
  cv_.notify_all();
}

void AnswerFlusher::writePending() {
  std::vector<db::StreamingPieceSet> sets;
  uint64_t upTo;
  {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, gather_, [&] { return hurry_; });
    hurry_ = false;
    // Cleared under the same lock that empties pending_, so a later Submit posts a new write.
    posted_ = false;
    upTo = submitted_;
    sets.reserve(pending_.size());
    for (auto& [id, s] : pending_) sets.push_back(std::move(s));
    pending_.clear();
  }
  auto st = db::SaveStreamingPieceSets(db_, sets);
  std::lock_guard lk(mu_);
  if (!st) {
    log::Error("failed to update streaming messages", {{"answers", int64_t(sets.size())}, {"err", st.error()}});
    for (const auto& s : sets) failed_.insert(s.MessageID);
  }
  written_ = std::max(written_, upTo);
  cv_.notify_all();
}

}  // namespace fl::chat
