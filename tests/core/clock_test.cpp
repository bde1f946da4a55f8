/*
 * Checks a clock that moves only when told to and one that follows real time, both through the
 * same waits. Where a wait has to be ended from outside, it and the call that ends it run on two
 * threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/clock.h"
#include "core/context.h"
#include "core/oneshot.h"

using namespace fl;
using namespace std::chrono_literals;

// A wait on the manual clock ends by Advance (from another thread) or by
// cancellation, never by real time passing.
TEST(ManualClock, WaitsEndByAdvanceOrCancel) {
  ManualClock clock;
  auto t0 = clock.Now();
  auto w0 = clock.Wall();
  clock.Advance(90s);
  EXPECT_EQ(clock.Now() - t0, 90s);
  EXPECT_EQ(clock.Wall() - w0, 90s);

  struct Row {
    const char* name;
    bool cancel;        // cancel instead of advancing
    // True means the context ended the wait, false that the time came.
    bool expectDone;    // WaitUntil's answer
  } rows[] = {{"advanced past the time", false, false}, {"cancelled", true, true}};
  for (const auto& row : rows) {
    auto ctx = Context::WithCancel(Context::Background());
    OneShot<bool> result;
    auto at = clock.Now() + 1h;
    std::thread waiter([&] { result.Set(clock.WaitUntil(ctx, at)); });
    EXPECT_FALSE(result.WaitFor(50ms)) << row.name << ": real time does not end it";
    if (row.cancel) ctx->Cancel();
    else clock.Advance(1h);
    auto r = result.WaitFor(5s);
    // Joined before the ASSERT, which returns from the test on failure: destroying a thread that
    // is still joinable ends the program.
    waiter.join();
    ASSERT_TRUE(r) << row.name;
    EXPECT_EQ(*r, row.expectDone) << row.name;
  }

  // On a condition: the predicate or the clock ends it.
  std::mutex mu;
  std::condition_variable cv;
  bool flag = false;
  std::atomic<int> phase{0};
  auto at = clock.Now() + 10s;
  std::thread waiter([&] {
    std::unique_lock lk(mu);
    bool byTime = !clock.WaitUntil(lk, cv, at, [&] { return flag; });
    phase = byTime ? 1 : 2;
    // The clock stops at the first time, 10s short of this one, so only the flag can end this wait
    // and phase stays 1 until it is set.
    bool byPred = clock.WaitUntil(lk, cv, at + 10s, [&] { return flag; });
    phase = byPred ? 3 : 4;
  });
  // The target was fixed before the thread started, so this ends the first wait even if it runs
  // before the waiter gets there.
  clock.Advance(10s);
  while (phase.load() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(phase.load(), 1);
  {
    // The predicate reads flag under mu. Setting it under the same lock keeps the change from
    // falling between the predicate's check and the sleep, where the notify would be lost.
    std::lock_guard lk(mu);
    flag = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_EQ(phase.load(), 3);
  EXPECT_LE(clock.BlockingSlice(1h), 10ms) << "calls it cannot wake look at it again soon";
}

TEST(SteadyClock, WaitsOnRealTime) {
  const Clock& clock = Clock::Steady();
  auto ctx = Context::WithCancel(Context::Background());
  auto start = Clock::now();
  EXPECT_FALSE(clock.WaitUntil(ctx, clock.Now() + 30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  // With no deadline, the cancel from the other thread is the only thing that can end this.
  EXPECT_TRUE(clock.WaitUntil(ctx, kNoDeadline));
  t.join();
  EXPECT_EQ(clock.BlockingSlice(1h), 1h);
}
