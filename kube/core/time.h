// Timestamps as the Kubernetes API writes them: RFC 3339 in UTC to the
// second ("2024-05-01T10:00:00Z"), and a zero time written as JSON null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kube/core/result.h"

namespace kube {

class Time {
 public:
  static constexpr const char* kTypeName = "v1.Time";

  // The zero time.
  Time() = default;
  static Time FromUnix(int64_t seconds) { return Time(seconds); }
  // The current time, truncated to the second.
  static Time Now();

  // Reads RFC 3339 ("2006-01-02T15:04:05Z", fractional seconds and numeric
  // offsets accepted); the result is truncated to the second. Errors name the
  // text that failed.
  static Result<Time> Parse(std::string_view text);
  // Reads the JSON form: null or "" is the zero time, a string is parsed.
  static Result<Time> FromJSON(const nlohmann::json& j);

  bool IsZero() const { return zero_; }
  int64_t Unix() const { return seconds_; }
  // "2006-01-02T15:04:05Z"; the zero time gives "".
  std::string String() const;
  // The JSON form: the RFC 3339 text, or null for the zero time.
  nlohmann::json ToJSON() const;

  bool operator==(const Time& o) const { return zero_ == o.zero_ && seconds_ == o.seconds_; }
  bool operator<(const Time& o) const {
    if (zero_ != o.zero_) return zero_;
    return seconds_ < o.seconds_;
  }

 private:
  explicit Time(int64_t seconds) : seconds_(seconds), zero_(false) {}
  int64_t seconds_ = 0;
  bool zero_ = true;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d);

}  // namespace kube
