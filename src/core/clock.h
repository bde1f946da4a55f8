// The one clock for time-outs that tests move.
//
// `Clock` is two things at once:
//   - as a type, the process's steady clock: Clock::time_point,
//     Clock::duration and the static Clock::now() are std::chrono's steady
//     clock, for code that only measures time (durations in logs, uptimes);
//   - as an object, a time source a component is given when a test must move
//     its time (limits, expiries, heartbeats, periodic work). Such code reads
//     the time with Now() on the clock it received, never with the static
//     now(), and waits with WaitUntil, so a ManualClock drives it.
//
// A component keeps a `const Clock&` (or pointer) and never owns or deletes
// one: Clock::Steady() lives for the whole process, and a test's ManualClock
// outlives what it drives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace fl {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Clock {
 public:
  using base = std::chrono::steady_clock;
  using rep = base::rep;
  using period = base::period;
  using duration = base::duration;
  using time_point = base::time_point;
  static constexpr bool is_steady = true;
  // The real steady time, for measuring only (see above).
  static time_point now() noexcept { return base::now(); }

  // The real clock; lives for the whole process (nothing to destroy).
  static const Clock& Steady();

  // This clock's time.
  virtual time_point Now() const = 0;
  // Wall-clock time that moves with Now(): for instants that are stored
  // (database expiries) rather than waited for.
  virtual std::chrono::system_clock::time_point Wall() const = 0;
  // Waits until this clock reaches `at` or ctx is done (ctx may be null);
  // true when ctx is done.
  virtual bool WaitUntil(const ContextPtr& ctx, time_point at) const = 0;
  // Waits on cv (lk held) until pred holds or this clock reaches `at`;
  // returns pred's last value, as std::condition_variable::wait_until.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, time_point at,
                         const std::function<bool()>& pred) const = 0;
  // How long a call that this clock cannot wake (a socket read, a queue
  // wait on real time) may block before its caller looks at Now() again,
  // when the caller wants to wait `want`.
  virtual duration BlockingSlice(duration want) const = 0;

 protected:
  // Not deleted through a Clock pointer: components only borrow a clock.
  ~Clock() = default;
};

// Real time.
class SteadyClock final : public Clock {
 public:
  time_point Now() const override { return base::now(); }
  std::chrono::system_clock::time_point Wall() const override { return std::chrono::system_clock::now(); }
  bool WaitUntil(const ContextPtr& ctx, time_point at) const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, time_point at,
                 const std::function<bool()>& pred) const override;
  duration BlockingSlice(duration want) const override { return want; }
};

// A clock that moves only when the test calls Advance. Waits on it poll every
// millisecond of real time, so a thread blocked in WaitUntil (or in a call
// bounded by BlockingSlice) notices an Advance from the test's thread without
// the clock knowing its waiters.
class ManualClock final : public Clock {
 public:
  // Starts at the real steady and wall times of its creation, so instants it
  // gives compare sensibly with real ones.
  ManualClock();
  ~ManualClock() = default;

  void Advance(duration d) { offset_.fetch_add(d.count()); }

  time_point Now() const override { return start_ + duration(offset_.load()); }
  std::chrono::system_clock::time_point Wall() const override {
    return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(duration(offset_.load()));
  }
  bool WaitUntil(const ContextPtr& ctx, time_point at) const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, time_point at,
                 const std::function<bool()>& pred) const override;
  duration BlockingSlice(duration want) const override;

 private:
  time_point start_;
  std::chrono::system_clock::time_point wallStart_;
  std::atomic<rep> offset_{0};
};

}  // namespace fl
