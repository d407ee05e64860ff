/*
 * Drives cancellation contexts through their public calls: a root that never ends, cancels that
 * travel down a tree, deadlines, joins of two contexts and done-callbacks. The factories return a
 * context paired with the function that cancels it; a test ends one context and then checks which
 * others ended and with what error. Where another thread is involved, flags are atomic and nearly
 * every wait has a generous upper bound, so a slow machine delays a test instead of failing it.
 */
#include "kube/core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kube {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
  bool ran = false;
  CallbackHandle h = bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithCancel(child);

  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err().message(), "context canceled");
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled()));

  // Built after its sibling was cancelled, so it also shows that the parent still accepts live
  // children.
  auto [other, cancel_other] = Context::WithCancel(parent);
  cancel_parent();
  cancel_parent();  // a second call changes nothing
  EXPECT_TRUE(other.Done());
  EXPECT_TRUE(parent.Err().Is(ErrCanceled()));
}

TEST(ContextTest, DeadlinePassesToChildrenAndCancels) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = Context::WithTimeout(ctx, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline()) << "the parent's earlier deadline wins";

  std::atomic<bool> fired{false};
  // The callback can run on another thread while this one polls the flag, hence the atomic.
  CallbackHandle h = child.OnDone([&] { fired = true; });
  EXPECT_TRUE(child.WaitFor(10s));
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  // The timer thread cancels even when nobody asks.
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(10ms);
  // The loop allows 500 sleeps of 10ms, about 5 s, for a callback that may finish after WaitFor
  // has returned.
  EXPECT_TRUE(fired);
}

TEST(ContextTest, JoinedEndsWithEitherContext) {
  for (bool first_ends : {true, false}) {
    auto [a, cancel_a] = Context::WithCancel(Context::Background());
    // Only b has a deadline, so the joined one must come from it, and an hour is too long to
    // expire during the test. Both rounds therefore end by cancel, never by time-out.
    auto [b, cancel_b] = Context::WithTimeout(Context::Background(), 1h);
    Context joined = Context::Joined(a, b);
    ASSERT_TRUE(joined.Deadline().has_value());
    EXPECT_EQ(*joined.Deadline(), *b.Deadline());
    EXPECT_FALSE(joined.Done());
    (first_ends ? cancel_a : cancel_b)();
    EXPECT_TRUE(joined.WaitFor(10s));
    EXPECT_TRUE(joined.Err().Is(ErrCanceled()));
    EXPECT_FALSE((first_ends ? b : a).Done()) << "a joined context ends neither of its parts";
  }
  auto [done, cancel_done] = Context::WithCancel(Context::Background());
  cancel_done();
  // A part that has already ended must end the join at construction, whichever argument it is.
  EXPECT_TRUE(Context::Joined(Context::Background(), done).Done());
  EXPECT_TRUE(Context::Joined(done, Context::WithCancel(Context::Background()).first).Done());
  EXPECT_FALSE(Context::Joined(Context::Background(), Context::Background()).Done());
}

// Two contexts that many joined ones follow, cancelled from two threads at
// once: each cancel ends joined contexts whose other part is being cancelled
// too, and neither waits for the other.
TEST(ContextTest, JoinedContextsSurviveBothPartsCancelledAtOnce) {
  for (int round = 0; round < 50; ++round) {
    auto [a, cancel_a] = Context::WithCancel(Context::Background());
    auto [b, cancel_b] = Context::WithCancel(Context::Background());
    std::vector<Context> joined;
    // Odd i joins (a, b) and even i joins (b, a), so both argument orders meet the two
    // simultaneous cancels.
    for (int i = 0; i < 20; ++i) joined.push_back(Context::Joined(i % 2 ? a : b, i % 2 ? b : a));
    std::thread t([c = cancel_b] { c(); });
    cancel_a();
    t.join();
    for (const Context& j : joined) EXPECT_TRUE(j.Done());
  }
}

TEST(ContextTest, CallbacksRunOnceAndCanBeRemoved) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Plain ints are enough because callbacks run before cancel() returns, which the checks right
  // after it depend on.
  int runs = 0, removed_runs = 0;
  CallbackHandle kept = ctx.OnDone([&] { ++runs; });
  {
    // The handle dies at the closing brace, before the cancel, and its destruction is what removes
    // the callback.
    CallbackHandle removed = ctx.OnDone([&] { ++removed_runs; });
  }
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed_runs, 0);
  // Registered after the fact: runs at once.
  CallbackHandle late = ctx.OnDone([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(ContextTest, ResetWaitsForARunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> entered{false}, finished{false};
  CallbackHandle h = ctx.OnDone([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  // The cancel needs its own thread: it runs the callback itself, so on this thread the callback
  // would be over before Reset was called. The 50ms sleep keeps it running while Reset starts.
  std::thread canceller([&, c = cancel] { c(); });
  while (!entered) std::this_thread::yield();
  h.Reset();
  EXPECT_TRUE(finished) << "Reset returned while the callback still ran";
  canceller.join();
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  // If the cancel comes first, Wait must return at once. It has no time limit, so a lost wake-up
  // would hang here rather than fail a check.
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  t.join();
}

}  // namespace
}  // namespace kube
