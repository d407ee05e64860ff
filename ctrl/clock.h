// Clock: the time source of the work queue and of back-off, so that tests
// can step time instead of sleeping. RealClock() is the steady clock;
// FakeClock moves only when told to.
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
#include <vector>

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

// A clock for tests: it starts at `start` and moves only through Step and
// SetTime, which wake every waiter (each checks its own deadline). A
// component waiting on the clock must not be destroyed while another thread
// steps it.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::hours(1)));

  TimePoint Now() const override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline) const override;

  // Moves the time forward by `d` (or to `t`) and wakes the waiters.
  void Step(Duration d);
  void SetTime(TimePoint t);
  // How many threads are waiting in WaitUntil right now.
  size_t Waiters() const;

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
  };
  void WakeAll();

  mutable std::mutex mu_;
  TimePoint now_;
  mutable std::vector<Waiter> waiters_;
};

}  // namespace ctrl
