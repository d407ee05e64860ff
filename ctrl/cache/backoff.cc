/*
 * Computes growing waits between failed attempts. Each call to Next returns the current step plus
 * jitter and stores the next step, starting over after a long enough gap between calls.
 */
#include "ctrl/cache/backoff.h"

#include <algorithm>
#include <mutex>
#include <random>

namespace ctrl {

double RandomUnit() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

Backoff::Backoff(BackoffOptions options, std::shared_ptr<Clock> clock, std::function<double()> random)
    : options_(options),
      clock_(clock ? std::move(clock) : RealClock()),
      random_(random ? std::move(random) : std::function<double()>(RandomUnit)),
      current_(options.initial) {}

std::chrono::nanoseconds Backoff::Next() {
  const Clock::TimePoint now = clock_->Now();
  // Strictly greater: a gap of exactly reset_after keeps the current step.
  if (last_ && now - *last_ > options_.reset_after) current_ = options_.initial;
  last_ = now;
  std::chrono::nanoseconds wait = current_;
  const double next = static_cast<double>(current_.count()) * options_.factor;
  // Compared as doubles, so a huge product is capped before it could overflow the integer.
  current_ = next >= static_cast<double>(options_.max.count()) ? options_.max
                                                                : std::chrono::nanoseconds(static_cast<int64_t>(next));
  // Jitter is added after the cap and not stored: a 30 s step with jitter 1.0 can return almost 60
  // s.
  if (options_.jitter > 0) {
    wait += std::chrono::nanoseconds(
        static_cast<int64_t>(static_cast<double>(wait.count()) * options_.jitter * random_()));
  }
  return wait;
}

}  // namespace ctrl
