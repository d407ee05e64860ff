/*
 * Provides one process-wide clock whose readings and waits both use steady_clock, so setting the
 * system time moves no deadline.
 */
#include "ctrl/clock.h"

namespace ctrl {
namespace {

class SteadyClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline) const override {
    cv.wait_until(lock, deadline);
  }
};

}  // namespace

std::shared_ptr<Clock> RealClock() {
  // Initialised once, even when threads race here.
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace ctrl
