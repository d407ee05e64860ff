#include "kube/rest/rate_limiter.h"

#include <gtest/gtest.h>

namespace kube {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiterTest, BurstThenSteadyRate) {
  auto now = std::chrono::steady_clock::time_point(1000s);
  std::vector<std::chrono::nanoseconds> slept;
  RateLimiter limiter(20, 30, [&] { return now; }, [&](std::chrono::nanoseconds d) { slept.push_back(d); });
  for (int i = 0; i < 30; ++i) EXPECT_EQ(*limiter.Wait(Context()), 0ns) << "request " << i << " is within the burst";
  EXPECT_TRUE(slept.empty());
  // The next callers queue: one token every 50 ms.
  EXPECT_EQ(*limiter.Wait(Context()), 50ms);
  EXPECT_EQ(*limiter.Wait(Context()), 100ms);
  EXPECT_EQ(slept, (std::vector<std::chrono::nanoseconds>{50ms, 100ms}));
  // After a second the debt of two tokens is paid and 18 more are saved up.
  now += 1s;
  for (int i = 0; i < 18; ++i) EXPECT_EQ(limiter.Reserve(), 0ns);
  EXPECT_EQ(limiter.Reserve(), 50ms);
  // A long pause refills no more than the burst.
  now += 1h;
  for (int i = 0; i < 30; ++i) EXPECT_EQ(limiter.Reserve(), 0ns);
  EXPECT_EQ(limiter.Reserve(), 50ms);
}

TEST(RateLimiterTest, AContextDoneEndsTheWaitAndReturnsTheToken) {
  auto now = std::chrono::steady_clock::time_point(1000s);
  RateLimiter limiter(1, 1, [&] { return now; });
  EXPECT_EQ(*limiter.Wait(Context()), 0ns);
  auto [ctx, cancel] = Context::WithCancel(Context());
  cancel();
  auto waited = limiter.Wait(ctx);
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(waited.error().Is(ErrCanceled()));
  // The abandoned token went back: the next caller waits for one token, not two.
  EXPECT_EQ(limiter.Reserve(), 1s);
}

TEST(RateLimiterTest, NoLimit) {
  RateLimiter limiter(0, 0);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(*limiter.Wait(Context()), 0ns);
}

}  // namespace
}  // namespace kube
