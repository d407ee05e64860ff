#include "kube/log/sampler.h"

namespace kube::log {
namespace {

// 32-bit FNV-1a.
uint32_t Hash(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

Sampler::Sampler(std::chrono::nanoseconds tick, uint64_t first, uint64_t thereafter)
    : tick_(tick.count()),
      first_(first),
      thereafter_(thereafter),
      counters_(std::make_unique<Counter[]>(static_cast<size_t>(kLevels) * kCountersPerLevel)) {}

uint64_t Sampler::CountAndReset(Counter& c, int64_t now) {
  int64_t reset_at = c.reset_at.load();
  if (reset_at > now) return c.count.fetch_add(1) + 1;
  c.count.store(1);
  if (!c.reset_at.compare_exchange_strong(reset_at, now + tick_)) {
    // Another thread started the new tick (and also set the count to 1).
    return c.count.fetch_add(1) + 1;
  }
  return 1;
}

bool Sampler::Admit(Level level, std::string_view message, int64_t now) {
  const int index = static_cast<int>(level) - static_cast<int>(Level::kDebug);
  if (index < 0 || index >= kLevels) return true;
  Counter& c = counters_[static_cast<size_t>(index) * kCountersPerLevel + Hash(message) % kCountersPerLevel];
  const uint64_t n = CountAndReset(c, now);
  if (n <= first_) return true;
  return thereafter_ != 0 && (n - first_) % thereafter_ == 0;
}

}  // namespace kube::log
