/*
 * Decides record by record whether a repeated message is still written. Admit picks a counter from
 * the level and the message's hash, CountAndReset returns the record's place within that counter's
 * current tick, and Admit compares that place with the two limits. Threads share the table without
 * a lock, and the caller supplies the clock.
 */
#include "kube/log/sampler.h"

#include <cstdlib>
#include <new>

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
      // calloc of a block this size maps fresh zero pages: untouched
      // counters take no memory.
      counters_(static_cast<Counter*>(std::calloc(static_cast<size_t>(kLevels) * kCountersPerLevel, sizeof(Counter)))) {
  if (!counters_) throw std::bad_alloc();
}

static_assert(alignof(int64_t) >= std::atomic_ref<int64_t>::required_alignment &&
              alignof(uint64_t) >= std::atomic_ref<uint64_t>::required_alignment);

void Sampler::FreeCounters::operator()(Counter* c) const { std::free(c); }

uint64_t Sampler::CountAndReset(Counter& c, int64_t now) {
  std::atomic_ref<int64_t> reset(c.reset_at);
  std::atomic_ref<uint64_t> count(c.count);
  int64_t reset_at = reset.load();
  // A zero-filled counter has reset_at 0, so with a positive `now` its first record falls through
  // and starts a tick.
  if (reset_at > now) return count.fetch_add(1) + 1;
  count.store(1);
  if (!reset.compare_exchange_strong(reset_at, now + tick_)) {
    // Another thread started the new tick (and also set the count to 1).
    return count.fetch_add(1) + 1;
  }
  return 1;
}

bool Sampler::Admit(Level level, std::string_view message, int64_t now) {
  const int index = static_cast<int>(level) - static_cast<int>(Level::kDebug);
  if (index < 0 || index >= kLevels) return true;
  Counter& c = counters_[static_cast<size_t>(index) * kCountersPerLevel + Hash(message) % kCountersPerLevel];
  const uint64_t n = CountAndReset(c, now);
  if (n <= first_) return true;
  // With first_ 3 and thereafter_ 5, n = 8 gives 5 % 5 == 0 and passes, while n = 9 gives 1 and is
  // dropped. Testing for zero first avoids a division by zero.
  return thereafter_ != 0 && (n - first_) % thereafter_ == 0;
}

}  // namespace kube::log
