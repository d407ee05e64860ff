#include "kube/rest/rate_limiter.h"

#include <cmath>
#include <cstdint>

namespace kube {

RateLimiter::RateLimiter(double qps, int burst, SteadyClock clock, Sleep sleep)
    : qps_(qps),
      burst_(burst < 1 ? 1 : burst),
      clock_(clock ? std::move(clock) : SteadyClock([] { return std::chrono::steady_clock::now(); })),
      sleep_(std::move(sleep)),
      tokens_(burst_),
      last_(clock_()) {}

void RateLimiter::RefillLocked() {
  auto now = clock_();
  if (now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min<double>(burst_, tokens_ + elapsed * qps_);
    last_ = now;
  }
}

bool RateLimiter::TryTake() {
  if (qps_ <= 0) return true;
  std::lock_guard<std::mutex> lock(mu_);
  RefillLocked();
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

std::chrono::nanoseconds RateLimiter::Reserve() {
  if (qps_ <= 0) return std::chrono::nanoseconds(0);
  std::lock_guard<std::mutex> lock(mu_);
  RefillLocked();
  tokens_ -= 1;
  if (tokens_ >= 0) return std::chrono::nanoseconds(0);
  // The deficit is paid back by the refill; later callers queue behind.
  return std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(-tokens_ * 1e9 / qps_)));
}

Result<std::chrono::nanoseconds> RateLimiter::Wait(const Context& ctx) {
  auto d = Reserve();
  if (d.count() <= 0) return d;
  if (sleep_) {
    sleep_(d);
    return d;
  }
  if (ctx.WaitFor(d)) {
    std::lock_guard<std::mutex> lock(mu_);
    // Refills may have happened during the wait, so the returned token is capped at the burst too.
    tokens_ = std::min<double>(burst_, tokens_ + 1);
    return ctx.Err();
  }
  return d;
}

}  // namespace kube
