/*
 * Converts between JSON, plain text and a value holding an int32 or a string, and resolves
 * percentages against a total. Text is read by one strict integer parser that tells syntax
 * failures from range failures. Its callers treat these differently: Parse falls back to a string,
 * IntValue to 0 or a limit, and the percentage function returns an error. FromJSON does not look
 * inside a string, so a quoted number stays a string.
 */
#include "kube/core/int_or_string.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "kube/core/format.h"
#include "kube/core/quantity.h"

namespace kube {

namespace {

enum class AtoiStatus { kOk, kSyntax, kRange };

// Go's strconv.Atoi on a 64-bit platform: an optional sign and at least one
// digit, nothing else. On overflow `out` is the limit that was passed.
AtoiStatus Atoi(std::string_view s, int64_t& out) {
  out = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return AtoiStatus::kSyntax;
  // The negative side reaches one further: 9223372036854775808 is accepted after a minus sign and
  // out of range without one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  const int64_t saturated = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return AtoiStatus::kSyntax;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // As in Go, passing the uint64 range ends the scan at once; the int64
    // range is checked after it.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      out = saturated;
      return AtoiStatus::kRange;
    }
    v = v * 10 + d;
  }
  if (v > limit) {
    out = saturated;
    return AtoiStatus::kRange;
  }
  // Negating while unsigned also works for 2^63, which becomes the int64 minimum; negating it as a
  // signed value would overflow.
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return AtoiStatus::kOk;
}

Error AtoiError(std::string_view s, AtoiStatus status) {
  return Errorf("strconv.Atoi: parsing %q: %s", std::string(s),
                status == AtoiStatus::kRange ? "value out of range" : "invalid syntax");
}

Error UnmarshalError(std::string_view what) {
  return Error::New(Format("json: cannot unmarshal %s into Go value of type int32", what), Error::Kind::kDecode);
}

}  // namespace

IntOrString IntOrString::FromInt(int32_t value) {
  IntOrString v;
  v.int_val_ = value;
  return v;
}

IntOrString IntOrString::FromString(std::string value) {
  IntOrString v;
  v.type_ = Type::kString;
  v.str_val_ = std::move(value);
  return v;
}

IntOrString IntOrString::Parse(std::string_view text) {
  int64_t i = 0;
  // Success in Atoi is not enough: 2147483648 fits int64 but not int32, and stays a string. Text
  // that becomes an integer loses its spelling, so "+3" later prints as 3.
  if (Atoi(text, i) == AtoiStatus::kOk && i >= std::numeric_limits<int32_t>::min() &&
      i <= std::numeric_limits<int32_t>::max()) {
    return FromInt(static_cast<int32_t>(i));
  }
  return FromString(std::string(text));
}

Result<IntOrString> IntOrString::FromJSON(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return FromString(j.get<std::string>());
    case nlohmann::json::value_t::number_integer: {
      int64_t v = j.get<int64_t>();
      if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        return UnmarshalError("number " + JSONNumberText(j));
      }
      return FromInt(static_cast<int32_t>(v));
    }
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t v = j.get<uint64_t>();
      // Compared while unsigned: 18446744073709551615 cast to int64 first would be -1 and would
      // pass.
      if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        return UnmarshalError("number " + JSONNumberText(j));
      }
      return FromInt(static_cast<int32_t>(v));
    }
    // Refused even when the value is whole, such as 1.0.
    case nlohmann::json::value_t::number_float:
      return UnmarshalError("number " + JSONNumberText(j));
    case nlohmann::json::value_t::boolean:
      return UnmarshalError("bool");
    case nlohmann::json::value_t::object:
      return UnmarshalError("object");
    case nlohmann::json::value_t::array:
      return UnmarshalError("array");
    default:
      return UnmarshalError(j.type_name());
  }
}

nlohmann::json IntOrString::ToJSON() const {
  if (type_ == Type::kString) return str_val_;
  return int_val_;
}

int64_t IntOrString::IntValue() const {
  if (type_ == Type::kInt) return int_val_;
  int64_t v = 0;
  switch (Atoi(str_val_, v)) {
    case AtoiStatus::kSyntax:
      return 0;
    // Covers success and overflow alike, as Atoi has already put the limit in `v`.
    default:
      return v;
  }
}

std::string IntOrString::String() const {
  if (type_ == Type::kString) return str_val_;
  return std::to_string(int_val_);
}

Result<int> GetScaledValueFromIntOrPercent(const IntOrString& value, int total, bool round_up) {
  if (value.is_int()) return static_cast<int>(value.int_val());
  const std::string& s = value.str_val();
  if (s.empty() || s.back() != '%') {
    return Error::New("invalid value for IntOrString: invalid type: string is not a percentage");
  }
  const std::string_view digits(s.data(), s.size() - 1);
  int64_t percent = 0;
  AtoiStatus status = Atoi(digits, percent);
  if (status != AtoiStatus::kOk) {
    return Errorf("invalid value for IntOrString: invalid value %q: %w", s, AtoiError(digits, status));
  }
  // 90% of 95 is 85.5, giving 86 or 85; -10% of 15 is -1.5, giving -1 rounded up and -2 rounded
  // down.
  const double scaled = static_cast<double>(percent) * static_cast<double>(total) / 100;
  const double rounded = round_up ? std::ceil(scaled) : std::floor(scaled);
  // Clamping comes before the cast because converting a double outside the int range is undefined
  // behaviour.
  if (rounded >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (rounded <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(rounded);
}

}  // namespace kube
