// A value set at most once and awaited by any number of threads.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/context.h"

namespace fl {

template <class T>
class OneShot {
 public:
  // Returns false when a value was already set (the first one stays).
  bool Set(T v) {
    {
      std::lock_guard lk(mu_);
      if (v_) return false;
      v_.emplace(std::move(v));
    }
    cv_.notify_all();
    return true;
  }

  T Wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return v_.has_value(); });
    return *v_;
  }

  // Waits until the value is set, the timeout passes (never for kForever)
  // or ctx is cancelled.
  std::optional<T> WaitFor(Clock::duration d, const ContextPtr& ctx = nullptr) const {
    CancelCallback wake;  // released after the lock: its removal may wait for a running callback
    std::unique_lock lk(mu_);
    if (ctx && !v_) {
      lk.unlock();
      wake.Set(ctx, [this] {
        std::lock_guard g(mu_);
        cv_.notify_all();
      });
      lk.lock();
    }
    auto ready = [&] { return v_.has_value() || (ctx && ctx->Done()); };
    // The context's own deadline ends the wait too, without its timer.
    Clock::time_point until = d == kForever ? kNoDeadline : Clock::now() + d, ctxDeadline;
    if (ctx && ctx->Deadline(&ctxDeadline) && ctxDeadline < until) until = ctxDeadline;
    if (until == kNoDeadline) cv_.wait(lk, ready);
    else cv_.wait_until(lk, until, ready);
    return v_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<T> v_;
};

}  // namespace fl
