// Thinning of repeated records. Within each tick (one second by default) the
// first `first` records with the same level and message are admitted, then
// every `thereafter`-th of them (with 100 and 100: records 1..100, 200, 300,
// ...). A message's tick starts with its first record after the previous
// tick ended. Messages are counted by a hash into 4096 counters per level, so
// two messages that share a counter are counted together. Levels outside
// debug..fatal are never thinned.
//
// Thread-safe and lock-free: counters are updated atomically. They live in
// zero-filled memory taken from the system on demand, so the table (7 x 4096
// pairs, 448 KB) costs resident memory only for the counters in use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "kube/log/level.h"

namespace kube::log {

class Sampler {
 public:
  Sampler(std::chrono::nanoseconds tick, uint64_t first, uint64_t thereafter);

  // Counts a record with `level` and `message` logged at `now` (nanoseconds
  // since the Unix epoch) and tells whether it is to be written.
  bool Admit(Level level, std::string_view message, int64_t now);

 private:
  static constexpr int kLevels = 7;  // debug..fatal
  static constexpr uint32_t kCountersPerLevel = 4096;
  // Plain integers in zero-filled memory, always accessed through
  // std::atomic_ref.
  struct Counter {
    int64_t reset_at;
    uint64_t count;
  };
  struct FreeCounters {
    void operator()(Counter* c) const;
  };
  // The count of this record within its counter's current tick, starting
  // the tick anew when the last one has ended.
  uint64_t CountAndReset(Counter& c, int64_t now);

  const int64_t tick_;
  const uint64_t first_;
  const uint64_t thereafter_;
  std::unique_ptr<Counter[], FreeCounters> counters_;
};

}  // namespace kube::log
