// FakeClock: a Clock (ctrl/clock.h) for tests, which moves only when told to.
// A test double: linked into tests only (ctrl_testing), never into a program.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "ctrl/clock.h"

namespace ctrl {

// A clock for tests: it starts at `start` and moves only through Step,
// which wakes every waiter (each checks its own deadline). A
// component waiting on the clock must not be destroyed while another thread
// steps it.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::hours(1)));

  TimePoint Now() const override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline) const override;

  // Moves the time forward by `d` and wakes the waiters.
  void Step(Duration d);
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
