/*
 * Drives Backoff with a fake clock and a fixed random function, so each wait can be compared
 * exactly and no test sleeps.
 */
#include "ctrl/cache/backoff.h"
#include "ctrl/testing/fake_clock.h"

#include <gtest/gtest.h>

namespace ctrl {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(BackoffTest, DoublesFrom800msTo30sAndResetsAfterTwoQuietMinutes) {
  auto clock = std::make_shared<FakeClock>();
  Backoff b({}, clock, [] { return 0.0; });
  // Doubling 25600 ms would give 51200 ms, so the cap of 30 s takes over and then holds.
  const nanoseconds want[] = {800ms, 1600ms, 3200ms, 6400ms, 12800ms, 25600ms, 30s, 30s};
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b.Next(), want[i]);
    clock->Step(1s);
  }
  // The loop already stepped 1 s after its last Next(), so this makes the gap exactly two minutes.
  clock->Step(2min - 1s);
  EXPECT_EQ(b.Next(), 30s) << "exactly two minutes is not yet quiet enough";
  clock->Step(2min + 1ms);
  EXPECT_EQ(b.Next(), 800ms);
}

TEST(BackoffTest, JitterAddsUpToTheWaitItself) {
  const struct {
    double random;
    double jitter;
    nanoseconds want;
  } cases[] = {
      {0.0, 1.0, 800ms},
      {0.5, 1.0, 1200ms},
      {0.999, 1.0, nanoseconds(1599200000)},
      {0.5, 0.0, 800ms},
      {0.5, 0.2, 880ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.random << " " << c.jitter);
    BackoffOptions o;
    o.jitter = c.jitter;
    Backoff b(o, std::make_shared<FakeClock>(), [&] { return c.random; });
    // The wait is 800 ms times (1 + random * jitter): 0.5 and 0.2 add 80 ms.
    EXPECT_EQ(b.Next(), c.want);
  }
}

}  // namespace
}  // namespace ctrl
