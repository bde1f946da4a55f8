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

// The jobs run once per period of the ticker's clock, and Stop ends the wait
// at once.
TEST(Ticker, RunsEveryPeriodOfItsClockUntilStopped) {
  ManualClock clock;
  std::atomic<int> a{0}, b{0};
  Ticker t(60s, {[&] { a++; }, [&] { throw std::runtime_error("a failing job does not stop the others"); },
                 [&] { b++; }},
           clock);
  std::this_thread::sleep_for(20ms);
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
