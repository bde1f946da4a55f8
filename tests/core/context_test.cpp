#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>
#include <unistd.h>

#include "core/context.h"
#include "core/oneshot.h"
#include "core/queue.h"

using namespace fl;
using namespace std::chrono_literals;

namespace {

// Every way of waiting on a context, each ending by the context's deadline
// alone; rows report what the wait returned.
struct WaitRow {
  const char* name;
  std::function<bool(const ContextPtr&)> wait;  // true when it ended because ctx is done
};

std::vector<WaitRow> waitRows() {
  return {
      {"Context::Wait", [](const ContextPtr& c) { c->Wait(); return c->Done(); }},
      {"Context::WaitFor", [](const ContextPtr& c) { return c->WaitFor(30s); }},
      {"child made with WithCancel",
       [](const ContextPtr& c) {
         auto child = Context::WithCancel(c);
         child->Wait();
         return child->Error() == Context::Err::DeadlineExceeded;
       }},
      {"BoundedQueue::PopFor",
       [](const ContextPtr& c) {
         BoundedQueue<int> q(1);
         int v;
         return q.PopFor(v, 30s, c) == PopResult::Cancelled;
       }},
      {"BoundedQueue::Push on a full queue",
       [](const ContextPtr& c) {
         BoundedQueue<int> q(1);
         q.TryPush(1);
         return q.Push(2, c) == PushResult::Cancelled;
       }},
      {"OneShot::WaitFor",
       [](const ContextPtr& c) {
         OneShot<int> v;
         return !v.WaitFor(kForever, c) && c->Done();
       }},
  };
}

void expectEndsAtDeadline(const WaitRow& row) {
  auto start = Clock::now();
  auto ctx = Context::WithTimeout(Context::Background(), 50ms);
  EXPECT_TRUE(row.wait(ctx)) << row.name;
  auto took = Clock::now() - start;
  EXPECT_GE(took, 50ms) << row.name;
  EXPECT_LT(took, 5s) << row.name;
  EXPECT_EQ(ctx->Error(), Context::Err::DeadlineExceeded) << row.name;
  EXPECT_EQ(ctx->Reason(), "context deadline exceeded") << row.name;
}

// Set while the test program's static objects exist; a deadline callback
// that runs after it is cleared ran after main returned.
std::atomic<bool> gStaticsAlive{false};
struct StaticsAlive {
  StaticsAlive() { gStaticsAlive = true; }
  ~StaticsAlive() { gStaticsAlive = false; }
} gStaticsAliveGuard;

// Set once the process timer was stopped as App::stop does.
std::atomic<bool> gTimerStopped{false};

void lateCallbackCheck() {
  if (!gStaticsAlive.load() || gTimerStopped.load()) {
    const char msg[] = "deadline callback after exit\n";
    (void)!write(2, msg, sizeof msg - 1);
    _exit(3);
  }
}

// Makes deadline contexts, some firing at once, most still pending when the
// program exits; a thread that is not joined (as a request's thread may be)
// goes on making and dropping them while the program exits. Even rounds stop
// the timer first, as App::stop does; odd ones leave it to static
// destruction.
[[noreturn]] void exitWithDeadlinesPending(int round) {
  static std::vector<ContextPtr>* kept = new std::vector<ContextPtr>();
  static std::vector<ContextPtr> destroyedAtExit;
  for (int i = 0; i < 200; i++) {
    auto d = std::chrono::microseconds((i * 37 + round * 11) % 3000);
    auto c = Context::WithTimeout(Context::Background(), d);
    c->OnCancel(lateCallbackCheck);
    (i % 2 ? destroyedAtExit : *kept).push_back(c);
  }
  std::thread([] {
    for (;;) {
      // Its own contexts may expire on its own thread: no late check here.
      auto c = Context::WithTimeout(Context::Background(), 100us);
      c->OnCancel([] {});
      auto child = Context::WithTimeout(c, 1h);
    }
  }).detach();
  std::this_thread::sleep_for(std::chrono::microseconds(round * 97 % 2000));
  if (round % 2 == 0) {
    DeadlineTimer::Process().Stop();
    gTimerStopped = true;
  }
  std::exit(0);
}

}  // namespace

TEST(ContextDeadline, EveryWaitEndsAtTheDeadline) {
  for (const auto& row : waitRows()) expectEndsAtDeadline(row);
}

TEST(ContextDeadline, CallbacksRunAtTheDeadline) {
  auto start = Clock::now();
  auto parent = Context::WithTimeout(Context::Background(), 50ms);
  auto child = Context::WithCancel(parent);
  OneShot<Clock::time_point> parentFired, childFired;
  parent->OnCancel([&] { parentFired.Set(Clock::now()); });
  child->OnCancel([&] { childFired.Set(Clock::now()); });
  // No one waits on the contexts: only the timer can call these.
  auto p = parentFired.WaitFor(5s);
  auto c = childFired.WaitFor(5s);
  ASSERT_TRUE(p && c);
  EXPECT_GE(*p - start, 50ms);
  EXPECT_GE(*c - start, 50ms);
  EXPECT_EQ(child->Error(), Context::Err::DeadlineExceeded);
}

TEST(ContextDeadline, PassedDeadlineStaysTheCauseAndDeadlinesAreInherited) {
  auto ctx = Context::WithTimeout(Context::Background(), 1ms);
  std::this_thread::sleep_for(5ms);
  ctx->Cancel("late cancel");  // whether or not the timer ran yet
  EXPECT_EQ(ctx->Error(), Context::Err::DeadlineExceeded);
  EXPECT_EQ(ctx->Reason(), "context deadline exceeded");

  auto past = Context::WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_EQ(past->Error(), Context::Err::DeadlineExceeded);
  int ran = 0;
  past->OnCancel([&] { ran++; });
  EXPECT_EQ(ran, 1) << "a callback on a done context runs at once";

  auto outer = Context::WithTimeout(Context::Background(), 1h);
  Clock::time_point outerAt, innerAt, laterAt;
  ASSERT_TRUE(outer->Deadline(&outerAt));
  ASSERT_TRUE(Context::WithCancel(outer)->Deadline(&innerAt));
  ASSERT_TRUE(Context::WithTimeout(outer, 2h)->Deadline(&laterAt));
  EXPECT_EQ(innerAt, outerAt);
  EXPECT_EQ(laterAt, outerAt);
  EXPECT_FALSE(Context::WithCancel(Context::Background())->Deadline(nullptr));
}

TEST(DeadlineTimer, FiresInOrderAndStopEndsIt) {
  DeadlineTimer timer;
  auto a = Context::WithCancel(Context::Background());
  auto b = Context::WithCancel(Context::Background());
  auto dropped = Context::WithCancel(Context::Background());
  std::vector<char> order;
  std::mutex mu;
  a->OnCancel([&] { std::lock_guard lk(mu); order.push_back('a'); });
  b->OnCancel([&] { std::lock_guard lk(mu); order.push_back('b'); });
  // The timer's thread is held in the callback of a first, due entry until
  // every entry is in place, so a stall of this thread (a loaded machine)
  // cannot let an entry fire early: the order then follows the deadlines
  // alone, not the order of the Adds.
  std::promise<void> setUp;
  auto gate = Context::WithCancel(Context::Background());
  gate->OnCancel([ready = setUp.get_future().share()] { ready.wait(); });
  timer.Add(Clock::now(), gate);
  auto base = Clock::now();
  timer.Add(base + 40ms, b);
  timer.Add(base + 20ms, a);
  timer.Remove(timer.Add(base + 10ms, dropped));
  setUp.set_value();
  EXPECT_TRUE(b->WaitFor(5s));
  // A waiter may wake before the cancel callbacks have run.
  auto seen = [&] {
    std::lock_guard lk(mu);
    return order.size();
  };
  for (int i = 0; i < 500 && seen() < 2; i++) std::this_thread::sleep_for(2ms);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(order, (std::vector<char>{'a', 'b'}));
  }
  EXPECT_EQ(b->Error(), Context::Err::DeadlineExceeded);
  EXPECT_FALSE(dropped->Done());

  timer.Stop();
  timer.Stop();
  auto late = Context::WithCancel(Context::Background());
  timer.Add(Clock::now(), late);
  EXPECT_FALSE(late->WaitFor(50ms)) << "a stopped timer fires nothing";
  EXPECT_EQ(timer.Pending(), 1u);
}

// The waits need no timer: they end at the deadline with the process's timer
// stopped (as after App::stop). Run in a child process, which owns its timer.
TEST(ContextDeadline, WaitsEndWithTheTimerStopped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        DeadlineTimer::Process().Stop();
        for (const auto& row : waitRows()) {
          auto ctx = Context::WithTimeout(Context::Background(), 20ms);
          if (!row.wait(ctx) || ctx->Error() != Context::Err::DeadlineExceeded) {
            fprintf(stderr, "%s did not end by the deadline\n", row.name);
            std::exit(1);
          }
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A program that exits while deadlines are pending, callbacks are running and
// another thread still makes contexts ends cleanly, and no callback runs
// after main. Repeated, since the race moves with every run.
// Two servers in one process: the first to stop must not silence the
// other's deadlines; the last one stops the thread, a later one restarts it.
TEST(DeadlineTimer, RunsWhileAnyHolderRemains) {
  DeadlineTimer timer;
  auto fires = [&](Clock::duration wait) {
    auto c = Context::WithCancel(Context::Background());
    timer.Add(Clock::now() + 5ms, c);
    return c->WaitFor(wait);
  };
  timer.Acquire();
  timer.Acquire();
  timer.Release();
  EXPECT_TRUE(fires(5s)) << "one holder is left";
  timer.Release();
  EXPECT_FALSE(fires(60ms)) << "the last holder stopped it";
  timer.Release();  // more releases than holders change nothing
  timer.Acquire();
  EXPECT_TRUE(fires(5s)) << "a new holder starts it again";
  timer.Release();
}

TEST(DeadlineTimer, ProgramsExitCleanlyWithDeadlinesPending) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int round = 0; round < 20; round++)
    EXPECT_EXIT(exitWithDeadlinesPending(round), ::testing::ExitedWithCode(0), "") << "round " << round;
}
