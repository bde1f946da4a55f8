// The live queue of one running chat turn: the events the browser's stream
// relays, filled by many senders that never wait and read by the one stream
// reader that holds the session's claim.
//
// Ordinary events share 256 slots and are dropped when those are taken, so a
// slow or absent browser never stalls the agent run. Terminal events (the
// turn's closing "done", "error" or "cancelled") go into a few slots kept
// free for them: the stream must never end as a success because the event
// that said otherwise found the queue full.
#pragma once

#include <mutex>
#include <optional>

#include "ai/contract.h"
#include "core/queue.h"

namespace fl::chat {

inline constexpr size_t kLiveQueueCapacity = 256;
inline constexpr size_t kLiveQueueReservedSlots = 4;

class LiveQueue {
 public:
  LiveQueue() : q_(kLiveQueueCapacity + kLiveQueueReservedSlots) {}
  LiveQueue(const LiveQueue&) = delete;
  LiveQueue& operator=(const LiveQueue&) = delete;

  // Never waits: Full when the ordinary room is used up, Closed after Close.
  PushResult Offer(ai::StreamEvent ev) {
    // The size test and the push are one step, so concurrent senders cannot
    // spill into the reserved slots.
    std::lock_guard lk(sendMu_);
    if (q_.Size() >= kLiveQueueCapacity) return PushResult::Full;
    return q_.TryPush(std::move(ev));
  }
  // Never waits. The text a run held back for a full queue, offered as the
  // run ends: it may take one reserved slot, never more, so terminal events
  // keep room whatever the runs before them left.
  PushResult OfferLast(ai::StreamEvent ev) {
    std::lock_guard lk(sendMu_);
    if (q_.Size() > kLiveQueueCapacity) return PushResult::Full;
    return q_.TryPush(std::move(ev));
  }
  // Never waits; may use the reserved slots.
  PushResult OfferTerminal(ai::StreamEvent ev) {
    std::lock_guard lk(sendMu_);
    return q_.TryPush(std::move(ev));
  }

  PopResult PopUntil(ai::StreamEvent& out, Clock::time_point deadline, const ContextPtr& ctx = nullptr) {
    return q_.PopUntil(out, deadline, ctx);
  }
  std::optional<ai::StreamEvent> TryPop() { return q_.TryPop(); }
  void Close() { q_.Close(); }
  bool Closed() const { return q_.Closed(); }
  size_t Size() const { return q_.Size(); }

 private:
  std::mutex sendMu_;
  BoundedQueue<ai::StreamEvent> q_;
};

using LiveQueuePtr = std::shared_ptr<LiveQueue>;

inline bool IsTerminalEvent(const std::string& type) {
  return type == ai::ev::Done || type == ai::ev::Error || type == ai::ev::Cancelled;
}

}  // namespace fl::chat
