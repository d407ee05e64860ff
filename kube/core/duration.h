// Durations in the text form Go programs use on command lines and in
// configuration: a signed sequence of decimal numbers, each with an optional
// fraction and a unit ("300ms", "-1.5h", "2h45m"); valid units are "ns", "us"
// (or "µs"), "ms", "s", "m" and "h". Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "kube/core/result.h"

namespace kube {

// Reads `text`. "0" alone needs no unit. Errors, with `text` quoted:
// "time: invalid duration \"x\"", "time: missing unit in duration \"1\"",
// "time: unknown unit \"d\" in duration \"1d\"". Values beyond the range of
// a signed 64-bit count of nanoseconds are invalid.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The shortest text ParseDuration reads back: "1h2m3.5s", "1.5ms", "0s";
// durations under one second use the smaller units ("1.2ms", "3µs", "7ns").
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace kube
