// Follow-up messages typed while a chat turn runs: per chat session an
// in-memory FIFO that the turn worker drains after the current run. Lost on a
// restart by design.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/contract.h"

namespace fl::chat {

using ai::QueuedMessage;

// Bounds of one session's queue: the items, and the bytes of their texts and
// paths together. Past either, a message is refused rather than held.
inline constexpr size_t kMaxQueuedItems = 50;
inline constexpr size_t kMaxQueuedBytes = 10 * 1024 * 1024;

class FollowUpQueue {
 public:
  // Appends and returns the whole queue (oldest first); nullopt, with the
  // queue unchanged, when the message would take it past its bounds.
  std::optional<std::vector<QueuedMessage>> Enqueue(const std::string& sessionID, QueuedMessage m);
  std::optional<QueuedMessage> Dequeue(const std::string& sessionID);
  std::vector<QueuedMessage> Get(const std::string& sessionID);
  // Removes the item at index when it exists; returns the queue afterwards.
  std::vector<QueuedMessage> Remove(const std::string& sessionID, int64_t index);
  void Clear(const std::string& sessionID);
  // Sessions holding a queue (an emptied queue holds nothing).
  size_t Sessions();

 private:
  struct Entry {
    std::mutex mu;
    std::vector<QueuedMessage> items;
  };
  std::shared_ptr<Entry> find(const std::string& sessionID);
  std::shared_ptr<Entry> getOrCreate(const std::string& sessionID);
  void dropIfEmpty(const std::string& sessionID, const std::shared_ptr<Entry>& e);

  std::mutex mu_;  // guards the map only, never held with an entry's lock
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

// Now in RFC 3339 with whole seconds and the local zone offset ("Z" for UTC).
std::string NowRFC3339Local();

}  // namespace fl::chat
