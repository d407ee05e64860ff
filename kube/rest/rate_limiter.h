// RateLimiter: a token bucket for client-side request rate limiting. Tokens
// refill at `qps` per second up to `burst`; each request takes one, waiting
// when none is left. Waiters are served in arrival order: each reserves the
// next token as it comes and sleeps until then.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "kube/core/clock.h"
#include "kube/core/context.h"
#include "kube/core/result.h"

namespace kube {

class RateLimiter {
 public:
  using Sleep = std::function<void(std::chrono::nanoseconds)>;

  // qps <= 0 means no limit. `clock` and `sleep` are seams for tests (a
  // `sleep` given ignores the context).
  RateLimiter(double qps, int burst, SteadyClock clock = nullptr, Sleep sleep = nullptr);

  // Takes a token, blocking until one is available; returns how long it
  // waited. If `ctx` is done first, the token goes back and ctx.Err() is
  // returned.
  Result<std::chrono::nanoseconds> Wait(const Context& ctx);
  // Takes a token without blocking; returns how long the caller has to wait
  // before using it.
  std::chrono::nanoseconds Reserve();
  // Takes a token if one is there now and returns true; otherwise takes
  // nothing and returns false. Always true without a limit.
  bool TryTake();

  double qps() const { return qps_; }
  int burst() const { return burst_; }

 private:
  // Adds the tokens earned since the last call (caller holds mu_).
  void RefillLocked();

  const double qps_;
  const int burst_;
  const SteadyClock clock_;
  const Sleep sleep_;
  std::mutex mu_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace kube
