// The bounded pool: threads only on demand and never above the bound, and a
// stop that drops what has not started.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/workers.h"

using namespace fl;

TEST(BoundedPool, StaysWithinItsBoundAndDropsUnstartedJobsOnStop) {
  BoundedPool pool("test-pool", 3);
  EXPECT_EQ(pool.Threads(), 0u);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0}, ran{0};
  for (int i = 0; i < 10; i++) {
    ASSERT_TRUE(pool.Post([&] {
      running++;
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
      ran++;
    }));
  }
  for (int i = 0; i < 500 && running < 3; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(running.load(), 3);
  EXPECT_EQ(pool.Threads(), 3u);
  EXPECT_EQ(pool.Queued(), 7u);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // Stop lets the three running jobs finish; the queued ones may have
  // started meanwhile, but none is run after Stop returns.
  size_t dropped = pool.Stop();
  EXPECT_EQ(size_t(ran.load()) + dropped, 10u);
  EXPECT_FALSE(pool.Post([] {}));
  EXPECT_EQ(pool.Stop(), 0u);
}
