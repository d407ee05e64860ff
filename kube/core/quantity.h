// Resource quantities as the Kubernetes API reads and writes them ("100m",
// "512Mi", "1.5Gi", "12e6").
//
// A Quantity holds an exact decimal value of any magnitude (sign, decimal
// digits, base-10 exponent; no floating point), the format its suffix came in
// (decimal SI, binary SI or decimal exponent), and, when the API would reuse
// it, the text it was parsed from. Parsing follows the API server: values finer
// than 1n are rounded away from zero to a multiple of 1n ("0.9n" is "1n"),
// binary-SI values are capped at 2^63-1 ("9Ei"), and String() gives the
// canonical text the API server writes ("1.5Gi" is "1536Mi", "1000m" is "1").
// Quantities are plain values: const methods may be called from any number of
// threads at once.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kube/core/result.h"

namespace kube {

// The API's parse errors. Quantity::Parse returns these very errors (not
// wraps of them), so callers may test with Error::Is.
//   "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'"
//   (an empty text, or characters outside the grammar)
const Error& ErrQuantityFormat();
//   "unable to parse quantity's suffix" (a suffix that is not one of the known
//   ones, or an exponent that is not an int64 integer)
const Error& ErrQuantitySuffix();
//   "unable to parse numeric part of quantity" (no digits where a number is
//   needed, or an exponent beyond the 32-bit range the API reads)
const Error& ErrQuantityNumeric();

class Quantity {
 public:
  static constexpr const char* kTypeName = "resource.Quantity";

  // How a quantity is written; the format of the suffix it was parsed with.
  enum class Format {
    kDecimalSI,        // "12M", "100m", "5"
    kBinarySI,         // "12Mi"
    kDecimalExponent,  // "12e6"
  };

  // Zero, decimal SI ("0").
  Quantity() = default;
  // `value` (or `milli` thousandths) in `format`. No capping or rounding is
  // applied; String() still writes the canonical text.
  static Quantity FromInt64(int64_t value, Format format);
  static Quantity FromMilli(int64_t milli, Format format);

  // Parses the API's grammar: an optional sign, digits with an optional
  // fraction ("1", "1.", ".5", "1.5"), then one of the suffixes Ki Mi Gi Ti Pi
  // Ei, n u m "" k M G T P E, or e/E and a signed integer. No surrounding
  // whitespace is accepted. Errors are the three sentinels above. Exponents
  // whose value would lie beyond 10^(2^31-1) are refused with
  // ErrQuantityNumeric(), so no input makes String() produce text that does
  // not parse back.
  static Result<Quantity> Parse(std::string_view text);
  // The JSON forms the API accepts: a string (surrounding white space is
  // ignored), or a number, whose text as the API server's JSON encoder writes
  // it ("0.5", "1e+21") is parsed. null is zero. Anything else is
  // ErrQuantityFormat().
  static Result<Quantity> FromJSON(const nlohmann::json& j);

  // The canonical text: the sign only when negative, no fraction digits, the
  // largest suffix (or exponent, a multiple of 3) that loses nothing, in the
  // quantity's format. A binary-SI value below 1024 in magnitude or with a
  // fraction is written in decimal SI; a decimal-SI value past "E" is written
  // with an exponent ("1e21"). As the API server does, a parsed text of at
  // most 18 digits whose exponent less its fraction digits is a multiple of 3,
  // not ending in "000" and with a non-zero integer part (or a binary one
  // whose number is not a multiple of 8) is returned exactly as given: "+1",
  // "1.", "1E3", "1.441k", "1Ki".
  std::string String() const;
  // String() as a JSON string.
  nlohmann::json ToJSON() const;

  Format format() const { return format_; }
  bool IsZero() const { return sign_ == 0; }
  // -1, 0 or 1.
  int Sign() const { return sign_; }
  // The value rounded to an integer away from zero ("1500m" is 2, "-100m" is
  // -1), saturating at the int64 limits.
  int64_t Value() const;
  // The value in thousandths, rounded away from zero and saturating alike.
  int64_t MilliValue() const;

  // Exact numeric comparison: -1, 0 or 1 as this is less than, equal to or
  // greater than `other`. Formats and texts play no part.
  int Cmp(const Quantity& other) const;
  // Equality and order by value: 1Gi == 1024Mi, "1000m" == "1", "0" == "0Ki".
  bool operator==(const Quantity& other) const { return Cmp(other) == 0; }
  std::strong_ordering operator<=>(const Quantity& other) const { return Cmp(other) <=> 0; }

 private:
  // Value = sign_ * digits_ * 10^exp_. digits_ holds '0'..'9', most
  // significant first, with no leading or trailing zeros; empty for zero.
  int sign_ = 0;
  std::string digits_;
  int64_t exp_ = 0;
  Format format_ = Format::kDecimalSI;
  // The parsed text when String() returns it verbatim; empty otherwise.
  std::string text_;

  int64_t ScaledValue(int64_t shift) const;
};

// "DecimalSI", "BinarySI" or "DecimalExponent".
const char* FormatName(Quantity::Format format);

// The text the API server's JSON encoder writes for a JSON number: integers in
// decimal, other numbers in the shortest form that reads back to the same
// double, with an exponent ("1e+21", "1e-7") only below 1e-6 or from 1e21 in
// magnitude. Returns "" when `number` is not a number.
std::string JSONNumberText(const nlohmann::json& number);

}  // namespace kube
