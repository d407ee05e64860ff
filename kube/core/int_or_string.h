// A value that is either a 32-bit integer or a string, as Kubernetes API
// fields such as a port ("8080" or "http") or a surge (3 or "25%") are.
//
// Written to JSON as a number or a string, whichever it holds. A plain value:
// const methods may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kube/core/result.h"

namespace kube {

class IntOrString {
 public:
  static constexpr const char* kTypeName = "intstr.IntOrString";

  enum class Type { kInt, kString };

  // The integer 0.
  IntOrString() = default;
  static IntOrString FromInt(int32_t value);
  static IntOrString FromString(std::string value);
  // An integer when `text` is a base-10 integer within int32 ("42", "-7",
  // "+3"), otherwise the string `text`.
  static IntOrString Parse(std::string_view text);

  // A JSON number that is an integer within int32, or a JSON string. Any other
  // JSON value is an error in the API server's words, e.g. "json: cannot
  // unmarshal bool into Go value of type int32" or "json: cannot unmarshal
  // number 1.5 into Go value of type int32".
  static Result<IntOrString> FromJSON(const nlohmann::json& j);
  nlohmann::json ToJSON() const;

  Type type() const { return type_; }
  bool is_int() const { return type_ == Type::kInt; }
  // The integer; 0 for a string.
  int32_t int_val() const { return int_val_; }
  // The string; empty for an integer.
  const std::string& str_val() const { return str_val_; }

  // The integer, or the string read as a base-10 integer: 0 when it is not
  // one, the int64 limit it passes when it is too large.
  int64_t IntValue() const;
  // The string, or the integer in decimal.
  std::string String() const;

  bool operator==(const IntOrString& other) const = default;

 private:
  Type type_ = Type::kInt;
  int32_t int_val_ = 0;
  std::string str_val_;
};

// Resolves an integer-or-percentage against `total`: an integer is returned as
// it is; a string "N%" gives N percent of `total`, rounded up when `round_up`,
// down otherwise, and clamped to the int range. Errors, in the API's words:
//   "invalid value for IntOrString: invalid type: string is not a percentage"
//   "invalid value for IntOrString: invalid value \"x%\": strconv.Atoi: parsing \"x\": invalid syntax"
Result<int> GetScaledValueFromIntOrPercent(const IntOrString& value, int total, bool round_up);

}  // namespace kube
