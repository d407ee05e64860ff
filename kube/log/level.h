// Log levels: the severity of a record and the threshold below which records
// are dropped. Higher is more severe; verbosity V(n) maps to level -n, so
// V(1) is kDebug. Pure values; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "kube/core/result.h"

namespace kube::log {

enum class Level : int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn,
  kError,
  kDPanic,
  kPanic,
  kFatal,
};

// Reads a level name: "debug", "info", "warn", "error", "dpanic", "panic",
// "fatal", in lower or upper case (other casings are read as their lower
// case); "" is info. Anything else fails with `unrecognized level: "text"`.
Result<Level> ParseLevel(std::string_view text);

// The lower-case name of `level`; levels outside the named ones (verbosity
// 2 and beyond) are "Level(-2)" and so on.
const char* LevelName(Level level);

}  // namespace kube::log
