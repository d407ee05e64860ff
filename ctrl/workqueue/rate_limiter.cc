/*
 * Computes the wait before a failed request is tried again. The combined limiter passes a call to
 * its limiters in turn and returns the largest answer. Failure counts live per request under a
 * mutex, raised by When and dropped by Forget, while the bucket is shared.
 */
#include "ctrl/workqueue/rate_limiter.h"

#include <algorithm>

namespace ctrl {

std::chrono::nanoseconds ItemExponentialFailureRateLimiter::When(const Request& request) {
  int exp;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The count before this failure is the exponent, starting at 0: with a 5 ms base the first
    // failure waits 5 ms, the fourth 40 ms.
    exp = failures_[request]++;
  }
  // base * 2^exp, computed without overflow: past 62 doublings any base is
  // beyond every cap.
  if (exp >= 62) return max_;
  const double backoff = static_cast<double>(base_.count()) * static_cast<double>(uint64_t{1} << exp);
  if (backoff >= static_cast<double>(max_.count())) return max_;
  return std::chrono::nanoseconds(static_cast<int64_t>(backoff));
}

void ItemExponentialFailureRateLimiter::Forget(const Request& request) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_.erase(request);
}

int ItemExponentialFailureRateLimiter::NumRequeues(const Request& request) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = failures_.find(request);
  return it == failures_.end() ? 0 : it->second;
}

// bucket_ reads the time through a raw pointer, so clock_ has to be declared before it and keeps
// the clock alive.
BucketRateLimiter::BucketRateLimiter(double qps, int burst, std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : RealClock()),
      bucket_(qps, burst, [c = clock_.get()] { return c->Now(); }) {}

std::chrono::nanoseconds BucketRateLimiter::When(const Request&) { return bucket_.Reserve(); }

std::chrono::nanoseconds MaxOfRateLimiter::When(const Request& request) {
  std::chrono::nanoseconds longest{0};
  // No early exit, because When also counts a failure or reserves a token, and a skipped limiter
  // would miss it.
  for (const auto& l : limiters_) longest = std::max(longest, l->When(request));
  return longest;
}

void MaxOfRateLimiter::Forget(const Request& request) {
  for (const auto& l : limiters_) l->Forget(request);
}

int MaxOfRateLimiter::NumRequeues(const Request& request) {
  int most = 0;
  for (const auto& l : limiters_) most = std::max(most, l->NumRequeues(request));
  return most;
}

std::shared_ptr<RateLimiter> DefaultControllerRateLimiter(std::shared_ptr<Clock> clock) {
  return std::make_shared<MaxOfRateLimiter>(std::vector<std::shared_ptr<RateLimiter>>{
      std::make_shared<ItemExponentialFailureRateLimiter>(std::chrono::milliseconds(5), std::chrono::seconds(1000)),
      std::make_shared<BucketRateLimiter>(10.0, 100, std::move(clock)),
  });
}

}  // namespace ctrl
