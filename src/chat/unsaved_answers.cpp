/*
 * Queues answers in memory and writes them to the database from one worker until each write
 * succeeds. Keep adds an answer and starts retryLoop if it is not running; the loop waits, calls
 * writeAll and ends once the queue is empty. The mutex guards the queue, its byte total and both
 * flags, but is released during database writes, so the queue can change under a running pass.
 */
#include "chat/unsaved_answers.h"

#include <algorithm>
#include <vector>

#include "db/chat_store.h"
#include "db/database.h"
#include "log/log.h"

namespace fl::chat {

UnsavedAnswers::UnsavedAnswers(db::Database& db, std::chrono::milliseconds retry, size_t maxBytes)
    : db_(db), retry_(retry), maxBytes_(maxBytes) {}

UnsavedAnswers::~UnsavedAnswers() { Stop(); }

void UnsavedAnswers::Keep(Answer a) {
  std::lock_guard lk(mu_);
  // Answers without a row all carry 0, so they cannot replace one another and are each kept.
  if (a.MessageID > 0) {
    auto same = std::find_if(kept_.begin(), kept_.end(), [&](const Answer& k) { return k.MessageID == a.MessageID; });
    if (same != kept_.end()) {
      bytes_ -= same->Content.size();
      kept_.erase(same);
    }
  }
  bytes_ += a.Content.size();
  kept_.push_back(std::move(a));
  dropOldestOverLimit();
  // Takes the result of Post, so if the pool refuses the job, the next Keep tries to start the
  // loop again.
  if (!looping_ && !stopping_) looping_ = worker_.Post([this] { retryLoop(); });
}

void UnsavedAnswers::dropOldestOverLimit() {
  // The newest answer stays even when it alone is over the limit.
  while (bytes_ > maxBytes_ && kept_.size() > 1) {
    // A reference into the deque: log and subtract its size before pop_front destroys it.
    const Answer& old = kept_.front();
    log::Error("unsaved answer given up: too many answers wait for the disk",
               {{"session", old.SessionID}, {"msg_id", old.MessageID}, {"bytes", int64_t(old.Content.size())}});
    bytes_ -= old.Content.size();
    kept_.pop_front();
  }
}

std::optional<std::string> UnsavedAnswers::Content(int64_t messageID) {
  std::lock_guard lk(mu_);
  for (const auto& k : kept_)
    if (k.MessageID == messageID && messageID > 0) return k.Content;
  return std::nullopt;
}

size_t UnsavedAnswers::Count() {
  std::lock_guard lk(mu_);
  return kept_.size();
}

void UnsavedAnswers::retryLoop() {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, retry_, [&] { return stopping_; });
      if (stopping_) {
        looping_ = false;
        return;
      }
    }
    writeAll();
    // Checked afresh instead of using writeAll's result, since Keep may have added an answer in
    // between. Clearing looping_ under the same lock makes a later Keep start a new loop.
    std::lock_guard lk(mu_);
    if (kept_.empty()) {
      looping_ = false;
      return;
    }
  }
}

bool UnsavedAnswers::writeAll() {
  std::vector<Answer> batch;
  {
    std::lock_guard lk(mu_);
    // Works on a copy so that Keep and Content are not held up by slow writes.
    batch.assign(kept_.begin(), kept_.end());
  }
  for (const auto& a : batch) {
    Status st = Ok();
    if (a.MessageID > 0) {
      auto r = db::StoreFinalAnswerByID(db_, a.MessageID, a.Content);
      if (!r) st = Err(r.error());
    } else {
      auto r = db::AddChatMessage(db_, a.ProjectPath, a.Backend, a.SessionID, "assistant", false, a.Content, {}, "");
      if (!r) st = Err(r.error());
    }
    if (!st) {
      std::lock_guard lk(mu_);
      auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Answer& k) {
        return k.MessageID == a.MessageID && k.SessionID == a.SessionID && k.Content == a.Content;
      });
      // The answer may have been replaced or dropped during the write; then the copy's count
      // serves. The test below passes for powers of two: 8 & 7 is 0, so attempt 8 is logged, while
      // 6 & 5 is 4, so attempt 6 is not.
      int attempt = it != kept_.end() ? ++it->Attempts : a.Attempts + 1;
      // Said at the first attempts and then ever more rarely: the disk may
      // stay full for hours.
      if ((attempt & (attempt - 1)) == 0)
        log::Warn("unsaved answer still not written",
                  {{"session", a.SessionID}, {"msg_id", a.MessageID}, {"attempts", int64_t(attempt)}, {"err", st.error()}});
      continue;
    }
    log::Info("unsaved answer written", {{"session", a.SessionID}, {"msg_id", a.MessageID}});
    std::lock_guard lk(mu_);
    // Only this very answer goes: a newer one of the same row kept meanwhile
    // stays to be written.
    auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Answer& k) {
      return k.MessageID == a.MessageID && k.SessionID == a.SessionID && k.Content == a.Content;
    });
    if (it != kept_.end()) {
      bytes_ -= it->Content.size();
      kept_.erase(it);
    }
  }
  std::lock_guard lk(mu_);
  return kept_.empty();
}

void UnsavedAnswers::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    cv_.notify_all();
  }
  // Called without the lock, which retryLoop needs to see stopping_ and return. The worker ends
  // before the last writeAll, so two passes cannot add the same rowless answer twice.
  worker_.Stop();
  if (writeAll()) return;
  std::lock_guard lk(mu_);
  for (const auto& a : kept_)
    log::Error("answer lost: it could not be saved before the server stopped",
               {{"session", a.SessionID}, {"msg_id", a.MessageID}, {"bytes", int64_t(a.Content.size())}});
  kept_.clear();
  bytes_ = 0;
}

}  // namespace fl::chat
