// Cancellation context: a tree of cancellable scopes with optional deadlines.
//
// A Context is shared (ContextPtr). Cancelling a parent cancels every child.
// A deadline cancels the context with Err::DeadlineExceeded, so callers can
// tell a time-out from an explicit cancel. Callbacks run exactly once, on the
// thread that cancels (or on the deadline timer's thread); they must be short
// and must not block.
//
// A deadline is seen in two ways. Readers and waiters look at it themselves:
// once it has passed, Done() is true and Wait/WaitFor (and the waits of
// core/queue.h and core/oneshot.h) return, whether or not the timer has run.
// Callbacks registered with OnCancel need someone to call them at that time:
// the process's DeadlineTimer, whose thread is joined by its Stop().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"

namespace fl {
// "No time limit" for the waits of core (OneShot::WaitFor, PopFor) and for
// Process::WaitFor: they then end only by their event or cancellation.
inline constexpr Clock::duration kForever = Clock::duration::max();
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

class DeadlineTimer;

class Context : public std::enable_shared_from_this<Context> {
 public:
  enum class Err { None, Cancelled, DeadlineExceeded };

  // The root context: never cancelled.
  static ContextPtr Background();
  static ContextPtr WithCancel(const ContextPtr& parent);
  static ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration d) {
    return WithDeadline(parent, Clock::now() + d);
  }

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancel with an optional human-readable reason. Idempotent: the first
  // cancel wins and later calls change nothing.
  void Cancel(std::string reason = "context canceled");

  // Done once cancelled or once the earliest deadline on the chain passed.
  bool Done() const;
  Err Error() const;
  std::string Reason() const;
  // The earliest deadline on the chain, if any (a child made with WithCancel
  // carries its parent's).
  bool Deadline(Clock::time_point* out) const;

  // Registers fn to run at cancellation (at once, on this thread, when the
  // context is already done). Returns an id for RemoveCallback; 0 when run now.
  uint64_t OnCancel(std::function<void()> fn);
  void RemoveCallback(uint64_t id);

  // Blocks until the context is done or the timeout passes; true when done.
  bool WaitFor(Clock::duration d) const;
  void Wait() const;

 private:
  friend class DeadlineTimer;
  Context() = default;
  void cancelWith(Err err, std::string reason);
  void attach(const ContextPtr& parent);
  bool expiredLocked(Clock::time_point now) const { return hasDeadline_ && now >= deadline_; }
  Err errorLocked(Clock::time_point now) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Held while callbacks run, so RemoveCallback returns only once a callback
  // that is already running has finished (its captures may then be freed).
  std::recursive_mutex cbMu_;
  Err err_ = Err::None;
  std::string reason_;
  bool hasDeadline_ = false;
  Clock::time_point deadline_{};
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  // Link to the parent so a child cancels when the parent does; removed when
  // the child is destroyed.
  std::weak_ptr<Context> parent_;
  uint64_t parentCallback_ = 0;
  uint64_t timerId_ = 0;
};

// Calls the OnCancel callbacks of contexts whose deadline passed, from one
// owned thread started by the first deadline. Stop() fires nothing more and
// joins the thread; it is safe to call twice, and deadlines added after it
// are kept but never fire (their waiters still see them, see Context).
class DeadlineTimer {
 public:
  DeadlineTimer() = default;
  ~DeadlineTimer() { Stop(); }
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  // The timer of every context of the process. A program without an App has
  // it stopped while static objects are destroyed.
  static DeadlineTimer& Process();

  uint64_t Add(Clock::time_point at, std::weak_ptr<Context> ctx);
  void Remove(uint64_t id);
  void Stop();
  // A running App holds the timer while it runs. The thread stops (joined)
  // when the last holder releases it, so no callback runs after the last
  // server stopped, yet one App stopping does not silence another App of the
  // same process; a later holder starts it again.
  void Acquire();
  void Release();
  size_t Pending();

 private:
  void run();
  // Starts the thread unless it runs or the timer is stopped (mu_ held);
  // true when it started.
  bool startLocked();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<Context>> entries_;
  std::map<uint64_t, Clock::time_point> index_;
  uint64_t seq_ = 0;
  bool stopped_ = false;
  std::thread th_;
  // Serialises Acquire and Release, so a restart never overlaps the join.
  std::mutex holdersMu_;
  int holders_ = 0;
  int threadPid_ = 0;
};

// RAII registration of a cancel callback.
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(ContextPtr ctx, std::function<void()> fn) : ctx_(std::move(ctx)) {
    if (ctx_) id_ = ctx_->OnCancel(std::move(fn));
  }
  ~CancelCallback() { reset(); }
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;
  void Set(ContextPtr ctx, std::function<void()> fn) {
    reset();
    ctx_ = std::move(ctx);
    if (ctx_) id_ = ctx_->OnCancel(std::move(fn));
  }
  void reset() {
    if (ctx_ && id_) ctx_->RemoveCallback(id_);
    ctx_.reset();
    id_ = 0;
  }

 private:
  ContextPtr ctx_;
  uint64_t id_ = 0;
};

}  // namespace fl
