// The one bounded queue of the codebase: a closable multi-producer,
// multi-consumer FIFO with a fixed capacity.
//
//  - Push blocks while full; it gives up when the queue is closed or the
//    given context is cancelled (it wakes at once on cancellation).
//  - TryPush never blocks: a full or closed queue reports the drop.
//  - Pop blocks until an item arrives or the queue is closed and drained;
//    PopUntil also stops at a deadline or on cancellation.
//  - Close wakes everyone; items already queued can still be popped.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/context.h"

namespace fl {

enum class PushResult { Ok, Full, Closed, Cancelled };
enum class PopResult { Ok, Timeout, Closed, Cancelled };

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  PushResult Push(T v, const ContextPtr& ctx = nullptr) {
    CancelCallback wake;  // released after the lock: its removal may wait for a running callback
    std::unique_lock lk(mu_);
    if (closed_) return PushResult::Closed;
    if (q_.size() < cap_) return pushLocked(lk, std::move(v));
    if (ctx) {
      lk.unlock();
      wake.Set(ctx, [this] {
        std::lock_guard g(mu_);
        notFull_.notify_all();
      });
      lk.lock();
    }
    auto woken = [&] { return closed_ || q_.size() < cap_ || (ctx && ctx->Done()); };
    Clock::time_point ctxDeadline;
    if (ctx && ctx->Deadline(&ctxDeadline)) notFull_.wait_until(lk, ctxDeadline, woken);
    else notFull_.wait(lk, woken);
    if (closed_) return PushResult::Closed;
    if (q_.size() < cap_) return pushLocked(lk, std::move(v));
    return PushResult::Cancelled;
  }

  PushResult TryPush(T v) {
    std::unique_lock lk(mu_);
    if (closed_) return PushResult::Closed;
    if (q_.size() >= cap_) return PushResult::Full;
    return pushLocked(lk, std::move(v));
  }

  // Blocks until an item or until the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    return popLocked(lk);
  }

  PopResult PopUntil(T& out, Clock::time_point deadline, const ContextPtr& ctx = nullptr) {
    CancelCallback wake;  // released after the lock: its removal may wait for a running callback
    std::unique_lock lk(mu_);
    if (ctx && q_.empty() && !closed_) {
      lk.unlock();
      wake.Set(ctx, [this] {
        std::lock_guard g(mu_);
        notEmpty_.notify_all();
      });
      lk.lock();
    }
    auto woken = [&] { return closed_ || !q_.empty() || (ctx && ctx->Done()); };
    // The context's own deadline ends the wait too, without its timer.
    Clock::time_point until = deadline, ctxDeadline;
    if (ctx && ctx->Deadline(&ctxDeadline) && ctxDeadline < until) until = ctxDeadline;
    if (until == kNoDeadline) notEmpty_.wait(lk, woken);
    else notEmpty_.wait_until(lk, until, woken);
    if (!q_.empty()) {
      out = popLocked(lk);
      return PopResult::Ok;
    }
    if (closed_) return PopResult::Closed;
    if (ctx && ctx->Done()) return PopResult::Cancelled;
    return PopResult::Timeout;
  }

  PopResult PopFor(T& out, Clock::duration d, const ContextPtr& ctx = nullptr) {
    return PopUntil(out, d == kForever ? kNoDeadline : Clock::now() + d, ctx);
  }

  std::optional<T> TryPop() {
    std::unique_lock lk(mu_);
    if (q_.empty()) return std::nullopt;
    return popLocked(lk);
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  PushResult pushLocked(std::unique_lock<std::mutex>&, T&& v) {
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return PushResult::Ok;
  }
  T popLocked(std::unique_lock<std::mutex>&) {
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> q_;
  bool closed_ = false;
};

template <class T>
using QueuePtr = std::shared_ptr<BoundedQueue<T>>;

template <class T>
QueuePtr<T> MakeQueue(size_t capacity) {
  return std::make_shared<BoundedQueue<T>>(capacity);
}

}  // namespace fl
