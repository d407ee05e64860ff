// Back-off between failed attempts to list or watch: the wait starts at
// `initial`, doubles (by `factor`) up to `max`, and each wait gets a random
// extra of up to `jitter` times itself. When no attempt failed for
// `reset_after`, the next wait starts at `initial` again.
//
// Defaults: 800 ms doubling to 30 s, jitter 1.0, reset after 2 minutes.
//
// Not synchronised: one Backoff per retrying loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "ctrl/clock.h"

namespace ctrl {

struct BackoffOptions {
  std::chrono::nanoseconds initial = std::chrono::milliseconds(800);
  std::chrono::nanoseconds max = std::chrono::seconds(30);
  std::chrono::nanoseconds reset_after = std::chrono::minutes(2);
  double factor = 2.0;
  double jitter = 1.0;
};

class Backoff {
 public:
  // `random` returns a value in [0, 1); null: a process-wide generator.
  explicit Backoff(BackoffOptions options = {}, std::shared_ptr<Clock> clock = nullptr,
                   std::function<double()> random = nullptr);

  // The wait before the next attempt; counts one failure.
  std::chrono::nanoseconds Next();

 private:
  const BackoffOptions options_;
  const std::shared_ptr<Clock> clock_;
  const std::function<double()> random_;
  std::chrono::nanoseconds current_;
  std::optional<Clock::TimePoint> last_;
};

// A value in [0, 1) from a process-wide generator (thread-safe).
double RandomUnit();

}  // namespace ctrl
