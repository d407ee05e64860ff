/*
 * Drives the work queue and its rate limiters through their public calls and checks what comes
 * out. Queue tests follow a request from Add, AddAfter or AddRateLimited through Get to Done,
 * including what a shutdown does to queued, delayed and running requests. Where a delay matters, a
 * FakeClock stands still until the test steps it, so the expected waits are exact. Tests with
 * threads rely on joins, short real sleeps or polling. Limiter tests call When repeatedly, because
 * one call changes what the next returns.
 */
#include "ctrl/workqueue/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "ctrl/testing/fake_clock.h"
#include "ctrl/workqueue/rate_limiter.h"

namespace ctrl {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

const Request kA{"ns", "a"};
const Request kB{"ns", "b"};

// Waits (in real time) until `n` threads wait on the fake clock.
void AwaitWaiters(const FakeClock& clock, size_t n) {
  for (int i = 0; i < 2000 && clock.Waiters() < n; ++i) std::this_thread::sleep_for(1ms);
  // A failed ASSERT leaves this helper only; the calling test goes on with its next statement.
  ASSERT_GE(clock.Waiters(), n);
}

TEST(QueueTest, ARequestWaitsOnceHoweverOftenItIsAdded) {
  RateLimitingQueue q(nullptr, std::make_shared<FakeClock>());
  for (int i = 0; i < 20; ++i) q.Add(kA);
  q.Add(kB);
  EXPECT_EQ(q.Len(), 2u);
  EXPECT_EQ(q.Get(), kA) << "first queued, first out";
  EXPECT_EQ(q.Get(), kB);
  EXPECT_EQ(q.Len(), 0u);
}

TEST(QueueTest, ARequestAddedWhileProcessedComesBackAfterDone) {
  RateLimitingQueue q(nullptr, std::make_shared<FakeClock>());
  q.Add(kA);
  ASSERT_EQ(q.Get(), kA);
  q.Add(kA);
  q.Add(kA);
  EXPECT_EQ(q.Len(), 0u) << "not handed out again while processed";
  q.Done(kA);
  EXPECT_EQ(q.Len(), 1u) << "the change during processing is not lost";
  EXPECT_EQ(q.Get(), kA);
  q.Done(kA);
  EXPECT_EQ(q.Len(), 0u);
}

TEST(QueueTest, NoRequestIsProcessedByTwoWorkersAtOnce) {
  RateLimitingQueue q;
  std::mutex mu;
  std::map<Request, int> in_flight;
  std::atomic<bool> overlap{false};
  std::atomic<int> processed{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      while (auto r = q.Get()) {
        {
          std::lock_guard<std::mutex> lock(mu);
          if (++in_flight[*r] > 1) overlap = true;
        }
        std::this_thread::yield();
        {
          // The count must drop before Done. After Done another worker may be handed the same
          // request, and its increment would then read 2 and report an overlap that did not
          // happen.
          std::lock_guard<std::mutex> lock(mu);
          --in_flight[*r];
        }
        ++processed;
        q.Done(*r);
      }
    });
  }
  // Repeated adds of the two requests collapse while they wait, so the workers may process far
  // fewer than 2000 items; that is why the final check asks for at least one.
  for (int i = 0; i < 2000; ++i) q.Add(i % 2 ? kA : kB);
  q.ShutDownWithDrain();
  for (auto& t : workers) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_GE(processed.load(), 1);
}

TEST(QueueTest, AddAfterWaitsForTheClockAndTheEarlierTimeWins) {
  auto clock = std::make_shared<FakeClock>();
  RateLimitingQueue q(nullptr, clock);
  q.AddAfter(kA, 10s);
  q.AddAfter(kA, 1s);
  q.AddAfter(kB, 0s);  // no delay: queued at once
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.DelayedLen(), 1u);
  EXPECT_EQ(q.Get(), kB);

  std::optional<Request> got;
  std::thread getter([&] { got = q.Get(); });
  // The getter has to be waiting on the fake clock before time moves, so that the steps are what
  // wakes it.
  AwaitWaiters(*clock, 1);
  clock->Step(999ms);
  clock->Step(1ms);
  getter.join();
  EXPECT_EQ(got, kA);
  EXPECT_EQ(q.DelayedLen(), 0u);
}

TEST(QueueTest, ShutDownHandsOutWhatIsQueuedThenEnds) {
  RateLimitingQueue q(nullptr, std::make_shared<FakeClock>());
  q.Add(kA);
  q.AddAfter(kB, 1s);
  q.ShutDown();
  q.Add(kB);
  EXPECT_TRUE(q.ShuttingDown());
  EXPECT_EQ(q.Get(), kA);
  EXPECT_EQ(q.Get(), std::nullopt) << "delayed and later requests are dropped";
}

TEST(QueueTest, ShutDownWithDrainWaitsForRequestsInProcess) {
  RateLimitingQueue q;
  q.Add(kA);
  ASSERT_EQ(q.Get(), kA);
  std::atomic<bool> drained{false};
  std::thread stopper([&] {
    q.ShutDownWithDrain();
    drained = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(drained);
  q.Done(kA);
  stopper.join();
  EXPECT_TRUE(drained);
}

TEST(QueueTest, GetWakesForShutDown) {
  RateLimitingQueue q;
  // Starts with a value, so that nullopt at the end can only come from Get.
  std::optional<Request> got = kA;
  std::thread getter([&] { got = q.Get(); });
  std::this_thread::sleep_for(10ms);
  q.ShutDown();
  getter.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(RateLimiterTest, PerRequestBackOffDoublesFrom5msTo1000s) {
  ItemExponentialFailureRateLimiter l(5ms, 1000s);
  // The wait is 5 ms * 2^failures: 17 failures give 655360 ms, while 18 would give 1310720 ms and
  // are cut to 1000 s. The row with 100 failures checks that the cap holds where 2^100 no longer
  // fits in 64 bits.
  const struct {
    int failures_before;
    nanoseconds want;
  } cases[] = {
      {0, 5ms}, {1, 10ms}, {2, 20ms}, {3, 40ms}, {10, 5120ms}, {17, 655360ms}, {18, 1000s}, {30, 1000s}, {100, 1000s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures_before);
    l.Forget(kA);
    for (int i = 0; i < c.failures_before; ++i) (void)l.When(kA);
    EXPECT_EQ(l.NumRequeues(kA), c.failures_before);
    EXPECT_EQ(l.When(kA), c.want);
  }
  EXPECT_EQ(l.When(kB), 5ms) << "each request has its own count";
  l.Forget(kA);
  EXPECT_EQ(l.NumRequeues(kA), 0);
  EXPECT_EQ(l.When(kA), 5ms) << "success forgets the back-off";
}

TEST(RateLimiterTest, BucketAllowsBurstsOf100Then10PerSecond) {
  auto clock = std::make_shared<FakeClock>();
  BucketRateLimiter l(10, 100, clock);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(l.When(kA), 0ns) << i;
  // The burst is spent, so this call reserves a token that is due in 1/10 s, and the next call one
  // that is due in 2/10 s.
  EXPECT_EQ(l.When(kA), 100ms);
  EXPECT_EQ(l.When(kB), 200ms) << "the bucket is shared by all requests";
  clock->Step(1s);
  // 10 tokens came back; 2 of them were owed already.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(l.When(kA), 0ns) << i;
  EXPECT_EQ(l.When(kA), 100ms);
}

TEST(RateLimiterTest, DefaultCombinesBothWithTheLongerWaitWinning) {
  auto clock = std::make_shared<FakeClock>();
  auto l = DefaultControllerRateLimiter(clock);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(l->When(Request{"", std::to_string(i)}), 5ms) << i;
  EXPECT_EQ(l->When(kA), 100ms) << "the bucket is empty: its wait is longer than 5 ms";
  clock->Step(1h);
  // Nine calls raise the count of kB to 9, so the tenth waits 5 ms * 2^9 = 2560 ms.
  for (int i = 0; i < 9; ++i) (void)l->When(kB);
  EXPECT_EQ(l->NumRequeues(kB), 9);
  EXPECT_EQ(l->When(kB), 2560ms) << "the bucket refilled: the per-request back-off wins";
  l->Forget(kB);
  EXPECT_EQ(l->NumRequeues(kB), 0);
}

TEST(QueueTest, AddRateLimitedDelaysByTheLimiter) {
  auto clock = std::make_shared<FakeClock>();
  RateLimitingQueue q(std::make_shared<ItemExponentialFailureRateLimiter>(5ms, 1000s), clock);
  q.AddRateLimited(kA);
  q.AddRateLimited(kA);  // waiting already: the earlier time (5 ms) stays
  EXPECT_EQ(q.NumRequeues(kA), 2);
  EXPECT_EQ(q.Len(), 0u);
  clock->Step(4ms);
  EXPECT_EQ(q.Len(), 0u);
  clock->Step(1ms);
  EXPECT_EQ(q.Len(), 1u);
  q.Forget(kA);
  EXPECT_EQ(q.NumRequeues(kA), 0);
}

}  // namespace
}  // namespace ctrl
