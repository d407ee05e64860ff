// Rate limiters of the work queue: how long a request that failed waits
// before it is handed out again.
//
//   ItemExponentialFailureRateLimiter  per request: base * 2^failures, capped
//   BucketRateLimiter                  overall: a token bucket (qps, burst)
//   MaxOfRateLimiter                   the longest of several
//
// DefaultControllerRateLimiter combines the first two as controllers use
// them: 5 ms doubling to 1000 s per request, at most 10 per second overall
// with bursts of 100.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "ctrl/clock.h"
#include "ctrl/types.h"
#include "kube/rest/rate_limiter.h"

namespace ctrl {

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // How long `request` should wait now; counts one more failure for it.
  virtual std::chrono::nanoseconds When(const Request& request) = 0;
  // Forgets the failures of `request` (it succeeded).
  virtual void Forget(const Request& request) = 0;
  // How many failures of `request` are counted.
  virtual int NumRequeues(const Request& request) = 0;
};

// base * 2^(failures so far), at most `max`: 5 ms, 10 ms, 20 ms, ... for the
// defaults.
class ItemExponentialFailureRateLimiter : public RateLimiter {
 public:
  ItemExponentialFailureRateLimiter(std::chrono::nanoseconds base, std::chrono::nanoseconds max)
      : base_(base), max_(max) {}

  std::chrono::nanoseconds When(const Request& request) override;
  void Forget(const Request& request) override;
  int NumRequeues(const Request& request) override;

 private:
  const std::chrono::nanoseconds base_;
  const std::chrono::nanoseconds max_;
  std::mutex mu_;
  std::unordered_map<Request, int, RequestHash> failures_;
};

// A token bucket shared by all requests: `burst` tokens, refilled at `qps`
// per second. When reserves the next token and returns the wait until it is
// due. Forget does nothing; NumRequeues is always 0.
class BucketRateLimiter : public RateLimiter {
 public:
  BucketRateLimiter(double qps, int burst, std::shared_ptr<Clock> clock = RealClock());

  std::chrono::nanoseconds When(const Request& request) override;
  void Forget(const Request&) override {}
  int NumRequeues(const Request&) override { return 0; }

 private:
  const std::shared_ptr<Clock> clock_;
  kube::RateLimiter bucket_;
};

// The longest wait of its limiters; Forget forgets in all of them,
// NumRequeues is the largest count.
class MaxOfRateLimiter : public RateLimiter {
 public:
  explicit MaxOfRateLimiter(std::vector<std::shared_ptr<RateLimiter>> limiters) : limiters_(std::move(limiters)) {}

  std::chrono::nanoseconds When(const Request& request) override;
  void Forget(const Request& request) override;
  int NumRequeues(const Request& request) override;

 private:
  const std::vector<std::shared_ptr<RateLimiter>> limiters_;
};

// Per request 5 ms doubling up to 1000 s, combined with an overall bucket of
// 10 per second and bursts of 100.
std::shared_ptr<RateLimiter> DefaultControllerRateLimiter(std::shared_ptr<Clock> clock = RealClock());

}  // namespace ctrl
