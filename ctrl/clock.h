// Clock: the time source of the work queue and of back-off, so that tests
// can step time instead of sleeping. RealClock() is the steady clock; the
// tests' FakeClock (ctrl/testing/fake_clock.h) moves only when told to.
//
// A waiting component waits through the clock (WaitUntil), so that a
// FakeClock can wake it when its time comes.
//
// Thread-safe: a Clock is shared by every thread that uses it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace ctrl {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Waits on `cv`, with `lock` held on entry and on return, until `cv` is
  // notified or this clock reaches `deadline`. May return early (spurious
  // wake-ups): callers check their condition again.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         TimePoint deadline) const = 0;
};

// The process's steady clock.
std::shared_ptr<Clock> RealClock();

}  // namespace ctrl
