/*
 * Keeps a time that moves only when Step adds to it, for testing code that waits on a clock.
 * WaitUntil registers the caller's mutex and condition variable and blocks until notified, so it
 * can return before the deadline and callers must check again. Step wakes everyone registered.
 */
#include "ctrl/testing/fake_clock.h"

#include <algorithm>

namespace ctrl {

FakeClock::FakeClock(TimePoint start) : now_(start) {}

Clock::TimePoint FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          TimePoint deadline) const {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (now_ >= deadline) return;
    waiters_.push_back({lock.mutex(), &cv});
  }
  // Step takes the waiter's mutex before notifying, so a step between the
  // check above and this wait cannot be missed.
  cv.wait(lock);
  std::lock_guard<std::mutex> g(mu_);
  // Threads that share a mutex and condition variable leave identical entries, so each removes
  // just one.
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [&](const Waiter& w) { return w.cv == &cv && w.mu == lock.mutex(); });
  if (it != waiters_.end()) waiters_.erase(it);
}

void FakeClock::Step(Duration d) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
  }
  WakeAll();
}

size_t FakeClock::Waiters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiters_.size();
}

void FakeClock::WakeAll() {
  std::vector<Waiter> waiters;
  {
    // The list is copied so that mu_ is free before a waiter's mutex is taken: WaitUntil locks the
    // two in the opposite order, and holding both here could deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    waiters = waiters_;
  }
  for (const Waiter& w : waiters) {
    std::lock_guard<std::mutex> lock(*w.mu);
    w.cv->notify_all();
  }
}

}  // namespace ctrl
