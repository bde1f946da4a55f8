/*
 * Exercises the queue, contexts, the one-shot value and the worker group where threads meet. In
 * the blocking cases one thread waits while another pushes, pops, closes, sets or cancels after a
 * short sleep, which gives the waiter time to block first. The answer then has to name the event
 * that ended the wait, and the long time limits are there so that a timeout cannot be mistaken for
 * it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/context.h"
#include "core/oneshot.h"
#include "core/queue.h"
#include "core/workers.h"

using namespace fl;
using namespace std::chrono_literals;

TEST(BoundedQueue, TryPushReportsDropWhenFullAndClosed) {
  BoundedQueue<int> q(2);
  EXPECT_EQ(q.TryPush(1), PushResult::Ok);
  EXPECT_EQ(q.TryPush(2), PushResult::Ok);
  // The refused 3 leaves no trace: the pops below give 1 and 2, then nothing.
  EXPECT_EQ(q.TryPush(3), PushResult::Full);
  q.Close();
  EXPECT_EQ(q.TryPush(4), PushResult::Closed);
  // Items queued before Close can still be drained, in order.
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  // Closed and empty, Pop returns no value instead of blocking.
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(BoundedQueue, BlockingPushWakesOnCancellation) {
  BoundedQueue<int> q(1);
  ASSERT_EQ(q.Push(1), PushResult::Ok);
  auto ctx = Context::WithCancel(Context::Background());
  // -1 means that Push has not returned yet.
  std::atomic<int> result{-1};
  std::thread t([&] { result = int(q.Push(2, ctx)); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(result.load(), -1) << "push must block while the queue is full";
  ctx->Cancel();
  t.join();
  EXPECT_EQ(result.load(), int(PushResult::Cancelled));
  // The cancelled push left nothing behind; only the 1 is queued.
  EXPECT_EQ(q.Size(), 1u);
}

TEST(BoundedQueue, BlockingPushProceedsWhenRoomAppearsAndCloseWakesIt) {
  BoundedQueue<int> q(1);
  q.Push(1);
  std::thread t([&] { EXPECT_EQ(q.Push(2), PushResult::Ok); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(q.Pop(), 1);
  // Joining first makes sure the 2 is in the queue before the next Pop.
  t.join();
  EXPECT_EQ(q.Pop(), 2);

  q.Push(3);
  std::thread t2([&] { EXPECT_EQ(q.Push(4), PushResult::Closed); });
  // Without this pause Close could come first, and Push would report Closed without ever having
  // blocked.
  std::this_thread::sleep_for(20ms);
  q.Close();
  t2.join();
}

TEST(BoundedQueue, PopUntilTellsTimeoutCloseAndCancel) {
  BoundedQueue<int> q(4);
  int v = 0;
  EXPECT_EQ(q.PopFor(v, 20ms), PopResult::Timeout);
  auto ctx = Context::WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  EXPECT_EQ(q.PopFor(v, 10s, ctx), PopResult::Cancelled);
  t.join();
  q.Push(7);
  q.Close();
  // A queued item comes before the closed state: this call gives the 7, and only the next one, on
  // an empty queue, reports Closed.
  EXPECT_EQ(q.PopFor(v, 10ms), PopResult::Ok);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(q.PopFor(v, 10ms), PopResult::Closed);
}

TEST(Context, ParentCancelPropagatesAndDeadlineIsToldApart) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  std::atomic<int> calls{0};
  child->OnCancel([&] { calls++; });
  parent->Cancel("stop");
  EXPECT_TRUE(child->Done());
  EXPECT_EQ(child->Error(), Context::Err::Cancelled);
  EXPECT_EQ(child->Reason(), "stop");
  EXPECT_EQ(calls.load(), 1);
  // A callback added after cancellation runs at once.
  child->OnCancel([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);

  auto timed = Context::WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(timed->Done());
  // True because the context was done after 30ms, well inside the 5s.
  EXPECT_TRUE(timed->WaitFor(5s));
  EXPECT_EQ(timed->Error(), Context::Err::DeadlineExceeded);

  // A child inherits the earlier deadline of its parent.
  auto outer = Context::WithTimeout(Context::Background(), 20ms);
  auto inner = Context::WithTimeout(outer, 10s);
  // With its own 10s the inner context would outlast this 5s wait, so true shows that the parent's
  // 20ms applies.
  EXPECT_TRUE(inner->WaitFor(5s));
  EXPECT_EQ(inner->Error(), Context::Err::DeadlineExceeded);
}

TEST(Context, DestroyedChildDetachesFromParent) {
  auto parent = Context::WithCancel(Context::Background());
  // The returned pointer is not kept, so each child is dropped at the end of its statement.
  for (int i = 0; i < 1000; i++) Context::WithCancel(parent);
  parent->Cancel();  // must not touch destroyed children
  SUCCEED();
}

TEST(OneShot, FirstValueWinsAndWaitersWake) {
  OneShot<std::string> v;
  std::thread t([&] { EXPECT_EQ(v.Wait(), "a"); });
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(v.Set("a"));
  // The second Set is refused and changes nothing, so the waiter reads "a" even if it wakes after
  // this call.
  EXPECT_FALSE(v.Set("b"));
  t.join();
  OneShot<int> never;
  EXPECT_EQ(never.WaitFor(10ms), std::nullopt);
}

TEST(WorkerGroup, ExceptionsAreContainedAndJoinWaits) {
  WorkerGroup g;
  std::atomic<int> done{0};
  // An exception that leaves a thread's function ends the program, so the group has to catch it
  // for the test to go on.
  g.Spawn("thrower", [] { throw std::runtime_error("boom"); });
  g.Spawn("sleeper", [&] {
    std::this_thread::sleep_for(30ms);
    // Set only after the sleep, so reading 1 after JoinAll shows that it waited.
    done = 1;
  });
  g.JoinAll();
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(g.Running(), 0u);
}

// Waits without a time limit end by their event or by cancellation only.
TEST(Forever, WaitsEndByEventOrCancellation) {
  {
    BoundedQueue<int> q(1);
    std::thread t([&] {
      std::this_thread::sleep_for(20ms);
      q.TryPush(7);
    });
    int v = 0;
    EXPECT_EQ(q.PopUntil(v, kNoDeadline), PopResult::Ok);
    EXPECT_EQ(v, 7);
    t.join();
  }
  {
    BoundedQueue<int> q(1);
    auto ctx = Context::WithCancel(Context::Background());
    std::thread t([&] {
      std::this_thread::sleep_for(20ms);
      ctx->Cancel("stop");
    });
    int v = 0;
    EXPECT_EQ(q.PopFor(v, kForever, ctx), PopResult::Cancelled);
    t.join();
  }
  {
    OneShot<int> o;
    auto ctx = Context::WithCancel(Context::Background());
    std::thread t([&] {
      std::this_thread::sleep_for(20ms);
      o.Set(3);
    });
    EXPECT_EQ(o.WaitFor(kForever, ctx), 3);
    t.join();
    OneShot<int> never;
    auto gone = Context::WithCancel(Context::Background());
    // Cancelled before the wait starts: WaitFor must notice that on entry, as no later event would
    // wake it.
    gone->Cancel("stop");
    EXPECT_EQ(never.WaitFor(kForever, gone), std::nullopt);
  }
}
