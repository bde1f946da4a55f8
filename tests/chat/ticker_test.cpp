#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "chat/ticker.h"

namespace fl::chat {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond) {
  for (auto end = Clock::now() + 5s; Clock::now() < end; std::this_thread::sleep_for(1ms))
    if (cond()) return true;
  return false;
}

// A manual clock that tells how many waits on it are in progress: the
// ticker's thread takes its start time just before its first wait, so the
// test moves the clock only once that wait has begun.
class WatchedClock final : public Clock {
 public:
  void Advance(duration d) { inner_.Advance(d); }
  int Waiting() const { return waiting_.load(); }

  time_point Now() const override { return inner_.Now(); }
  std::chrono::system_clock::time_point Wall() const override { return inner_.Wall(); }
  bool WaitUntil(const ContextPtr& ctx, time_point at) const override {
    waiting_++;
    bool done = inner_.WaitUntil(ctx, at);
    waiting_--;
    return done;
  }
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, time_point at,
                 const std::function<bool()>& pred) const override {
    waiting_++;
    bool held = inner_.WaitUntil(lk, cv, at, pred);
    waiting_--;
    return held;
  }
  duration BlockingSlice(duration want) const override { return inner_.BlockingSlice(want); }

 private:
  ManualClock inner_;
  mutable std::atomic<int> waiting_{0};
};

// The jobs run once per period of the ticker's clock, and Stop ends the wait
// at once.
TEST(Ticker, RunsEveryPeriodOfItsClockUntilStopped) {
  WatchedClock clock;
  std::atomic<int> a{0}, b{0};
  Ticker t(60s, {[&] { a++; }, [&] { throw std::runtime_error("a failing job does not stop the others"); },
                 [&] { b++; }},
           clock);
  ASSERT_TRUE(eventually([&] { return clock.Waiting() == 1; }));
  EXPECT_EQ(a.load(), 0);
  clock.Advance(59s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(a.load(), 0) << "before the period";
  clock.Advance(1s);
  EXPECT_TRUE(eventually([&] { return a.load() == 1 && b.load() == 1; }));
  clock.Advance(60s);
  EXPECT_TRUE(eventually([&] { return a.load() == 2 && b.load() == 2; }));
  auto start = Clock::now();
  t.Stop();
  t.Stop();
  EXPECT_LT(Clock::now() - start, 1s);
  clock.Advance(600s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(a.load(), 2);
}

}  // namespace
}  // namespace fl::chat
