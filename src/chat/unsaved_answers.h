// Final answers that could not be written when their turn ended (a full
// disk), kept in memory and written again until the write succeeds.
//
// A turn whose final write fails ends with an error that names the cause;
// its answer is not dropped with it. It stays here, shown to readers of the
// chat in place of the stale stored copy, and one worker ("answer-retry",
// started with the first kept answer and idle when none is kept) tries the
// write again every retry interval. Stop makes a last attempt and logs each
// answer still unsaved as lost. Memory is bounded: past maxBytes the oldest
// kept answers are given up (and logged).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "core/workers.h"

namespace fl::db {
class Database;
}

namespace fl::chat {

class UnsavedAnswers {
 public:
  struct Answer {
    int64_t MessageID = 0;  // the answer's row; 0: none was stored, a new row is added
    std::string ProjectPath, Backend, SessionID;
    std::string Content;
    int Attempts = 0;  // writes tried since it was kept (set here)
  };

  static constexpr std::chrono::seconds kRetry{2};
  static constexpr size_t kMaxBytes = 64 * 1024 * 1024;

  explicit UnsavedAnswers(db::Database& db, std::chrono::milliseconds retry = kRetry, size_t maxBytes = kMaxBytes);
  ~UnsavedAnswers();  // Stop
  UnsavedAnswers(const UnsavedAnswers&) = delete;
  UnsavedAnswers& operator=(const UnsavedAnswers&) = delete;

  // Keeps the answer until it is written (a newer answer of the same row
  // replaces it).
  void Keep(Answer a);
  // The content kept for a row, if any.
  std::optional<std::string> Content(int64_t messageID);
  size_t Count();
  // One last write of each kept answer, then joins the worker; what still
  // fails is logged as lost. Safe twice.
  void Stop();

 private:
  void retryLoop();
  // Writes the kept answers once; true when none is left.
  bool writeAll();
  void dropOldestOverLimit();  // mu_ held

  db::Database& db_;
  const std::chrono::milliseconds retry_;
  const size_t maxBytes_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Answer> kept_;  // oldest first
  size_t bytes_ = 0;
  bool looping_ = false;
  bool stopping_ = false;
  BoundedPool worker_{"answer-retry", 1};
};

}  // namespace fl::chat
