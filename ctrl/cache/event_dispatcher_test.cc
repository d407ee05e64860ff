/*
 * Runs the dispatcher with its real thread and checks its scheduling from outside. Each test
 * registers steps with Add, which runs nothing, then calls Wake and watches counters or promises
 * that the steps change on the dispatcher's thread. Progress is polled with a generous deadline,
 * while the absence of a run is checked after a short sleep.
 */
#include "ctrl/cache/event_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace ctrl {
namespace {

using namespace std::chrono_literals;
using Clock = EventDispatcher::Clock;

// Waits up to ten seconds for `done`.
template <typename F>
bool Eventually(F done) {
  for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(1ms)) {
    if (done()) return true;
  }
  // One last check counts a condition that came true during the final sleep.
  return done();
}

TEST(EventDispatcherTest, StepsRunWhenWokenOrDueAndNeverTwoAtOnce) {
  EventDispatcher d;
  std::atomic<int> running{0}, overlap{0}, a_runs{0}, b_runs{0};
  auto step = [&](std::atomic<int>& runs, std::optional<Clock::time_point> next) {
    // next is copied because the parameter is gone once the factory returns; runs is itself a
    // reference, so the capture reaches the caller's atomic.
    return [&, next] {
      if (running.fetch_add(1) != 0) overlap.fetch_add(1);
      std::this_thread::sleep_for(1ms);
      runs.fetch_add(1);
      running.fetch_sub(1);
      return next;
    };
  };
  uint64_t a = d.Add(step(a_runs, std::nullopt));
  // b asks to run again 20 ms after its first run, once.
  std::atomic<bool> first{true};
  uint64_t b = d.Add([&]() -> std::optional<Clock::time_point> {
    b_runs.fetch_add(1);
    if (first.exchange(false)) return Clock::now() + 20ms;
    return std::nullopt;
  });

  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(a_runs.load(), 0) << "nothing runs before it is woken";
  // A wake of a queued source adds nothing, and one that arrives during a run queues a single
  // further run, so the number of runs depends on timing but cannot exceed the twenty wakes.
  for (int i = 0; i < 20; ++i) d.Wake(a);
  d.Wake(b);
  EXPECT_TRUE(Eventually([&] { return b_runs.load() == 2; })) << "the time asked for came";
  EXPECT_TRUE(Eventually([&] { return a_runs.load() >= 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_LE(a_runs.load(), 20) << "wakes while queued are merged";
  EXPECT_EQ(b_runs.load(), 2) << "nullopt: not again until woken";
  EXPECT_EQ(overlap.load(), 0);
  d.Wake(12345);  // unknown: nothing happens
}

// A source that always has more to do asks to run again at once; the other
// sources still get their turns.
TEST(EventDispatcherTest, BusySourceDoesNotStarveOthers) {
  EventDispatcher d;
  std::atomic<int> busy_runs{0}, other_runs{0};
  uint64_t busy = d.Add([&] {
    busy_runs.fetch_add(1);
    return std::optional<Clock::time_point>(Clock::now());
  });
  uint64_t other = d.Add([&] {
    other_runs.fetch_add(1);
    return std::optional<Clock::time_point>();
  });
  d.Wake(busy);
  ASSERT_TRUE(Eventually([&] { return busy_runs.load() > 10; }));
  for (int i = 0; i < 5; ++i) {
    // The counter moves before the step returns, so this wake may arrive during the run; it still
    // counts, since the loop clears queued before it starts a step.
    d.Wake(other);
    ASSERT_TRUE(Eventually([&] { return other_runs.load() == i + 1; }));
  }
  d.Remove(busy);
  int after = busy_runs.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(busy_runs.load(), after) << "a removed source is never called again";
}

TEST(EventDispatcherTest, RemoveWaitsForARunningStep) {
  EventDispatcher d;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  uint64_t id = d.Add([&] {
    entered.set_value();
    released.wait();
    finished = true;
    return std::optional<Clock::time_point>();
  });
  d.Wake(id);
  // Without this wait Remove could find the step still queued, erase it and return at once, and
  // the timeout below would not be seen.
  entered.get_future().wait();
  auto removed = std::async(std::launch::async, [&] { d.Remove(id); });
  EXPECT_EQ(removed.wait_for(20ms), std::future_status::timeout);
  release.set_value();
  removed.wait();
  EXPECT_TRUE(finished.load());
}

TEST(EventDispatcherTest, AStepThatThrowsDoesNotEndTheThread) {
  EventDispatcher d;
  std::atomic<int> runs{0};
  uint64_t bad = d.Add([]() -> std::optional<Clock::time_point> { throw std::runtime_error("boom"); });
  uint64_t good = d.Add([&] {
    runs.fetch_add(1);
    return std::optional<Clock::time_point>();
  });
  // bad is queued first, so a run of good shows that the loop outlived the exception.
  d.Wake(bad);
  d.Wake(good);
  EXPECT_TRUE(Eventually([&] { return runs.load() == 1; }));
  d.Remove(bad);
}

}  // namespace
}  // namespace ctrl
