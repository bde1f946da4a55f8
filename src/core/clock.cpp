/*
 * Real-time waits block directly on the context or condition variable. Waits on the hand-moved
 * clock loop instead: test the end condition, compare Now() with the target, then block for one
 * short real-time poll.
 */
#include "core/clock.h"

#include "core/context.h"

namespace fl {

namespace {

// Trivially destructible: nothing is torn down at exit, so threads that end
// after main may still read it.
constinit const SteadyClock kSteady{};

// How often a wait on a ManualClock looks at it again.
constexpr auto kManualPoll = std::chrono::milliseconds(1);

}  // namespace

const Clock& Clock::Steady() { return kSteady; }

bool SteadyClock::WaitUntil(const ContextPtr& ctx, time_point at) const {
  if (!ctx) {
    if (at != kNoDeadline) std::this_thread::sleep_until(at);
    return false;
  }
  // Passing kNoDeadline minus now to WaitFor would overflow there, since it adds a slightly later
  // now().
  if (at == kNoDeadline) {
    ctx->Wait();
    return ctx->Done();
  }
  auto now = base::now();
  return ctx->WaitFor(at > now ? at - now : duration::zero());
}

bool SteadyClock::WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, time_point at,
                            const std::function<bool()>& pred) const {
  if (at == kNoDeadline) {
    cv.wait(lk, pred);
    return true;
  }
  return cv.wait_until(lk, at, pred);
}

ManualClock::ManualClock() : start_(base::now()), wallStart_(std::chrono::system_clock::now()) {}

bool ManualClock::WaitUntil(const ContextPtr& ctx, time_point at) const {
  for (;;) {
    // Tested before the time, so a done context wins even when `at` has passed.
    if (ctx && ctx->Done()) return true;
    if (Now() >= at) return false;
    if (ctx) ctx->WaitFor(kManualPoll);
    else std::this_thread::sleep_for(kManualPoll);
  }
}

bool ManualClock::WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, time_point at,
                            const std::function<bool()>& pred) const {
  for (;;) {
    if (pred()) return true;
    if (Now() >= at) return false;
    // Releases lk while waiting, so other threads can change what pred reads; a notify or spurious
    // wake-up just repeats the checks early.
    cv.wait_for(lk, kManualPoll);
  }
}

Clock::duration ManualClock::BlockingSlice(duration want) const { return std::min<duration>(want, kManualPoll); }

}  // namespace fl
