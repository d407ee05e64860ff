#include "kube/rest/rate_limiter.h"

#include <cmath>
#include <cstdint>

namespace kube {

RateLimiter::RateLimiter(double qps, int burst, Clock clock, Sleep sleep)
    : qps_(qps),
      burst_(burst < 1 ? 1 : burst),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      sleep_(std::move(sleep)),
      tokens_(burst_),
      last_(clock_()) {}

std::chrono::nanoseconds RateLimiter::Reserve() {
  if (qps_ <= 0) return std::chrono::nanoseconds(0);
  std::lock_guard<std::mutex> lock(mu_);
  auto now = clock_();
  if (now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min<double>(burst_, tokens_ + elapsed * qps_);
    last_ = now;
  }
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
    tokens_ = std::min<double>(burst_, tokens_ + 1);
    return ctx.Err();
  }
  return d;
}

namespace {

// Go's fractional formatting: the integer part, then up to `digits` decimals
// without trailing zeros.
std::string Fraction(uint64_t v, uint64_t unit, int digits) {
  std::string out = std::to_string(v / unit);
  uint64_t frac = v % unit;
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  f = std::string(static_cast<size_t>(digits) - f.size(), '0') + f;
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = Fraction(u, 1000, 3) + "µs";
  } else if (u < 1000000000) {
    out = Fraction(u, 1000000, 6) + "ms";
  } else {
    uint64_t secs = u / 1000000000;
    uint64_t rest = u % 1000000000;
    uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
    if (h > 0) out += std::to_string(h) + "h";
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += Fraction(s * 1000000000 + rest, 1000000000, 9) + "s";
  }
  return neg ? "-" + out : out;
}

}  // namespace kube
