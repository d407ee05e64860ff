// The time sources components take, so that tests can set the time: the
// monotonic clock for durations, rates and time-outs, the wall clock for
// timestamps and expiry. Components that are given an empty function use
// the real clock.
#pragma once

#include <chrono>
#include <functional>

namespace kube {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

}  // namespace kube
