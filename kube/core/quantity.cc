#include "kube/core/quantity.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace kube {

const Error& ErrQuantityFormat() {
  static const Error err = Error::New(
      "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'",
      Error::Kind::kDecode);
  return err;
}

const Error& ErrQuantitySuffix() {
  static const Error err = Error::New("unable to parse quantity's suffix", Error::Kind::kDecode);
  return err;
}

const Error& ErrQuantityNumeric() {
  static const Error err = Error::New("unable to parse numeric part of quantity", Error::Kind::kDecode);
  return err;
}

const char* FormatName(Quantity::Format format) {
  switch (format) {
    case Quantity::Format::kDecimalSI:
      return "DecimalSI";
    case Quantity::Format::kBinarySI:
      return "BinarySI";
    case Quantity::Format::kDecimalExponent:
      return "DecimalExponent";
  }
  return "DecimalSI";
}

namespace {

constexpr int64_t kNanoExponent = -9;
constexpr int64_t kMaxExponent = std::numeric_limits<int32_t>::max();
constexpr int64_t kMinExponent = std::numeric_limits<int32_t>::min();

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Removes trailing zeros from `digits` into `exp`, and leading zeros. Leaves
// `digits` empty for zero.
void Normalize(std::string& digits, int64_t& exp) {
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) {
    digits.clear();
    exp = 0;
    return;
  }
  size_t last = digits.find_last_not_of('0');
  exp += static_cast<int64_t>(digits.size() - 1 - last);
  digits.erase(last + 1);
  digits.erase(0, first);
}

// Position of the most significant digit of a normalized non-zero magnitude.
int64_t TopPosition(const std::string& digits, int64_t exp) {
  return exp + static_cast<int64_t>(digits.size()) - 1;
}

// Compares two normalized magnitudes.
int CmpMagnitude(const std::string& a, int64_t ea, const std::string& b, int64_t eb) {
  if (a.empty() || b.empty()) return a.empty() ? (b.empty() ? 0 : -1) : 1;
  int64_t ta = TopPosition(a, ea);
  int64_t tb = TopPosition(b, eb);
  if (ta != tb) return ta < tb ? -1 : 1;
  // Same leading position: digits line up index by index; with no trailing
  // zeros, a strict prefix is the smaller value.
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// digits *= 2^power, for power <= 60: every step stays below 10 * 2^60.
void MultiplyByPowerOfTwo(std::string& digits, int power) {
  const uint64_t factor = uint64_t{1} << power;
  uint64_t carry = 0;
  for (size_t i = digits.size(); i-- > 0;) {
    uint64_t v = static_cast<uint64_t>(digits[i] - '0') * factor + carry;
    digits[i] = static_cast<char>('0' + v % 10);
    carry = v / 10;
  }
  std::string head;
  while (carry > 0) {
    head.push_back(static_cast<char>('0' + carry % 10));
    carry /= 10;
  }
  digits.insert(0, std::string(head.rbegin(), head.rend()));
}

// Adds one unit in the last place.
void Increment(std::string& digits) {
  for (size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return;
    }
    digits[i] = '0';
  }
  digits.insert(digits.begin(), '1');
}

// Rounds a normalized non-zero magnitude up to a multiple of 10^-9. A
// normalized magnitude ends in a non-zero digit, so dropping any digit loses
// something and always rounds up.
void RoundUpToNano(std::string& digits, int64_t& exp) {
  if (exp >= kNanoExponent) return;
  int64_t drop = kNanoExponent - exp;
  if (drop >= static_cast<int64_t>(digits.size())) {
    digits = "1";
  } else {
    digits.resize(digits.size() - static_cast<size_t>(drop));
    Increment(digits);
  }
  exp = kNanoExponent;
  Normalize(digits, exp);
}

// Go's strconv.ParseInt(s, 10, 64): an optional sign and at least one digit.
bool ParseInt64(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

struct Suffix {
  int base;  // 10 or 2
  int64_t exponent;
  Quantity::Format format;
};

bool InterpretSuffix(std::string_view s, Suffix& out) {
  using F = Quantity::Format;
  struct Entry {
    std::string_view text;
    Suffix suffix;
  };
  static constexpr Entry kTable[] = {
      {"", {10, 0, F::kDecimalSI}},    {"n", {10, -9, F::kDecimalSI}},  {"u", {10, -6, F::kDecimalSI}},
      {"m", {10, -3, F::kDecimalSI}},  {"k", {10, 3, F::kDecimalSI}},   {"M", {10, 6, F::kDecimalSI}},
      {"G", {10, 9, F::kDecimalSI}},   {"T", {10, 12, F::kDecimalSI}},  {"P", {10, 15, F::kDecimalSI}},
      {"E", {10, 18, F::kDecimalSI}},  {"Ki", {2, 10, F::kBinarySI}},   {"Mi", {2, 20, F::kBinarySI}},
      {"Gi", {2, 30, F::kBinarySI}},   {"Ti", {2, 40, F::kBinarySI}},   {"Pi", {2, 50, F::kBinarySI}},
      {"Ei", {2, 60, F::kBinarySI}},
  };
  for (const auto& e : kTable) {
    if (e.text == s) {
      out = e.suffix;
      return true;
    }
  }
  if (s.size() > 1 && (s[0] == 'e' || s[0] == 'E')) {
    int64_t exponent = 0;
    if (!ParseInt64(s.substr(1), exponent)) return false;
    out = {10, exponent, F::kDecimalExponent};
    return true;
  }
  return false;
}

bool IsSuffixChar(char c) {
  switch (c) {
    case 'e': case 'E': case 'i': case 'n': case 'u': case 'm':
    case 'k': case 'K': case 'M': case 'G': case 'T': case 'P':
      return true;
    default:
      return false;
  }
}

// The pieces of a quantity's text, split the way the API server's scanner
// splits them.
struct Scan {
  bool positive = true;
  std::string_view value;   // sign and number as written ("-01.50")
  std::string_view num;     // integer digits without leading zeros; "0" when none remain
  std::string_view denom;   // fraction digits as written
  std::string_view suffix;  // everything after the number
};

bool ScanQuantity(std::string_view str, Scan& out) {
  const size_t end = str.size();
  size_t pos = 0;
  if (pos < end && (str[0] == '-' || str[0] == '+')) {
    out.positive = str[0] != '-';
    ++pos;
  }
  while (pos < end && str[pos] == '0') ++pos;
  if (pos >= end) {
    out.num = "0";
    out.value = "0";
    return true;
  }
  size_t i = pos;
  while (i < end && IsDigit(str[i])) ++i;
  out.num = str.substr(pos, i - pos);
  if (i >= end) {
    out.value = str;
    return true;
  }
  pos = i;
  if (out.num.empty()) out.num = "0";
  if (str[pos] == '.') {
    ++pos;
    i = pos;
    while (i < end && IsDigit(str[i])) ++i;
    out.denom = str.substr(pos, i - pos);
    if (i >= end) {
      out.value = str;
      return true;
    }
    pos = i;
  }
  out.value = str.substr(0, pos);
  const size_t suffix_start = pos;
  while (pos < end && IsSuffixChar(str[pos])) ++pos;
  if (pos < end && (str[pos] == '-' || str[pos] == '+')) ++pos;
  while (pos < end && IsDigit(str[pos])) ++pos;
  if (pos < end) return false;
  out.suffix = str.substr(suffix_start);
  return true;
}

bool HasDigit(std::string_view s) {
  for (char c : s) {
    if (IsDigit(c)) return true;
  }
  return false;
}

// 2^63-1, the cap on binary-SI values.
const std::string& MaxInt64Digits() {
  static const std::string digits = "9223372036854775807";
  return digits;
}

// Length of the white-space character (Go's unicode.IsSpace) that starts at
// `i` in the UTF-8 text `t`, or 0 when there is none.
size_t SpaceAt(std::string_view t, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(t[k]); };
  const auto continuation = [&](size_t k) { return k < t.size() && (byte(k) & 0xC0) == 0x80; };
  unsigned char c = byte(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && continuation(i + 1) && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;
  if ((c & 0xF0) == 0xE0 && continuation(i + 1) && continuation(i + 2)) {
    unsigned cp = ((c & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
        cp == 0x205F || cp == 0x3000) {
      return 3;
    }
  }
  return 0;
}

// Trims the white space around a quantity string that the API server's JSON
// decoding trims.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = SpaceAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = 0;
    for (size_t len = 1; len <= 3 && len <= s.size() && n == 0; ++len) {
      if (SpaceAt(s, s.size() - len) == len) n = len;
    }
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

Quantity Quantity::FromInt64(int64_t value, Format format) {
  Quantity q;
  q.format_ = format;
  if (value == 0) return q;
  q.sign_ = value < 0 ? -1 : 1;
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  q.digits_ = std::to_string(magnitude);
  Normalize(q.digits_, q.exp_);
  return q;
}

Quantity Quantity::FromMilli(int64_t milli, Format format) {
  Quantity q = FromInt64(milli, format);
  if (!q.IsZero()) q.exp_ -= 3;
  return q;
}

Result<Quantity> Quantity::Parse(std::string_view str) {
  if (str.empty()) return ErrQuantityFormat();
  if (str == "0") return Quantity();

  Scan scan;
  if (!ScanQuantity(str, scan)) return ErrQuantityFormat();
  Suffix suffix;
  if (!InterpretSuffix(scan.suffix, suffix)) return ErrQuantitySuffix();
  if (suffix.exponent < kMinExponent || suffix.exponent > kMaxExponent) return ErrQuantityNumeric();

  const bool binary = suffix.base == 2;
  const int64_t num_len = static_cast<int64_t>(scan.num.size());
  const int64_t denom_len = static_cast<int64_t>(scan.denom.size());

  // The API server reads short values with an int64 fast path and keeps the
  // text it was given when that text is already canonical in shape; longer or
  // finer values go through a big decimal, which needs at least one digit.
  bool fast;
  if (binary) {
    fast = denom_len == 0 && 14 - num_len - suffix.exponent * 3 / 10 >= 0;
  } else {
    fast = num_len + denom_len <= 18 && suffix.exponent - denom_len >= kNanoExponent;
  }
  if (!fast && !HasDigit(scan.value)) return ErrQuantityNumeric();

  Quantity q;
  q.format_ = suffix.format;
  std::string digits;
  digits.reserve(scan.num.size() + scan.denom.size());
  digits.append(scan.num);
  digits.append(scan.denom);

  if (fast) {
    bool verbatim;
    if (binary) {
      uint64_t v = 0;
      for (char c : scan.num) v = v * 10 + static_cast<uint64_t>(c - '0');
      verbatim = (v & 7) != 0;
    } else {
      const int64_t scale = suffix.exponent - denom_len;
      const bool ends_000 = digits.size() >= 3 && digits.compare(digits.size() - 3, 3, "000") == 0;
      verbatim = scale % 3 == 0 && !ends_000 && digits[0] != '0';
    }
    if (verbatim) q.text_.assign(str);
  }

  int64_t exp = binary ? -denom_len : suffix.exponent - denom_len;
  Normalize(digits, exp);
  if (digits.empty()) return q;  // zero, in the parsed format
  if (binary) {
    MultiplyByPowerOfTwo(digits, static_cast<int>(suffix.exponent));
    Normalize(digits, exp);
  }
  RoundUpToNano(digits, exp);
  if (binary) {
    if (CmpMagnitude(digits, exp, MaxInt64Digits(), 0) > 0) {
      digits = MaxInt64Digits();
      exp = 0;
    }
    if (TopPosition(digits, exp) < 0) q.format_ = Format::kDecimalSI;
  }
  if (TopPosition(digits, exp) > kMaxExponent) return ErrQuantityNumeric();
  q.sign_ = scan.positive ? 1 : -1;
  q.digits_ = std::move(digits);
  q.exp_ = exp;
  return q;
}

Result<Quantity> Quantity::FromJSON(const nlohmann::json& j) {
  if (j.is_string()) return Parse(TrimSpace(j.get_ref<const std::string&>()));
  if (j.is_number()) return Parse(JSONNumberText(j));
  if (j.is_null()) return Quantity();
  return ErrQuantityFormat();
}

std::string Quantity::String() const {
  if (!text_.empty()) return text_;
  if (sign_ == 0) return "0";

  std::string out;
  if (sign_ < 0) out.push_back('-');

  Format format = format_;
  if (format == Format::kBinarySI) {
    static const std::string k1024 = "1024";
    // Below 1024 or fractional values cannot be written with a binary suffix
    // without loss; they are written in decimal SI.
    if (CmpMagnitude(digits_, exp_, k1024, 0) < 0 || exp_ < 0 || TopPosition(digits_, exp_) > 18) {
      format = Format::kDecimalSI;
    } else {
      uint64_t v = 0;
      for (char c : digits_) v = v * 10 + static_cast<uint64_t>(c - '0');
      for (int64_t i = 0; i < exp_; ++i) v *= 10;
      static constexpr const char* kBinary[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
      int power = 0;
      while (power < 6 && v >= 1024 && v % 1024 == 0) {
        v /= 1024;
        ++power;
      }
      out += std::to_string(v);
      out += kBinary[power];
      return out;
    }
  }

  // Decimal: the exponent moves down to a multiple of 3, padding the digits.
  int64_t exp = exp_;
  int64_t pad = ((exp % 3) + 3) % 3;
  exp -= pad;
  out += digits_;
  out.append(static_cast<size_t>(pad), '0');
  if (format == Format::kDecimalSI && exp >= -9 && exp <= 18) {
    static constexpr const char* kDecimal[] = {"n", "u", "m", "", "k", "M", "G", "T", "P", "E"};
    out += kDecimal[(exp + 9) / 3];
  } else if (exp != 0) {
    out.push_back('e');
    out += std::to_string(exp);
  }
  return out;
}

nlohmann::json Quantity::ToJSON() const { return String(); }

int Quantity::Cmp(const Quantity& other) const {
  if (sign_ != other.sign_) return sign_ < other.sign_ ? -1 : 1;
  if (sign_ == 0) return 0;
  int c = CmpMagnitude(digits_, exp_, other.digits_, other.exp_);
  return sign_ > 0 ? c : -c;
}

int64_t Quantity::Value() const { return ScaledValue(0); }

int64_t Quantity::MilliValue() const { return ScaledValue(3); }

// The value times 10^shift, rounded away from zero, saturating.
int64_t Quantity::ScaledValue(int64_t shift) const {
  if (sign_ == 0) return 0;
  const int64_t exp = exp_ + shift;
  const uint64_t limit = sign_ > 0 ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                                   : uint64_t{1} << 63;
  uint64_t magnitude;
  if (TopPosition(digits_, exp) >= 19) {
    magnitude = limit;
  } else if (exp >= 0) {
    magnitude = 0;
    for (char c : digits_) magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    for (int64_t i = 0; i < exp; ++i) magnitude *= 10;
  } else {
    // Some digits are fractional and, the digits being normalized, non-zero.
    int64_t int_len = static_cast<int64_t>(digits_.size()) + exp;
    magnitude = 0;
    for (int64_t i = 0; i < int_len; ++i) magnitude = magnitude * 10 + static_cast<uint64_t>(digits_[i] - '0');
    magnitude += 1;
  }
  if (magnitude > limit) magnitude = limit;
  return sign_ > 0 ? static_cast<int64_t>(magnitude) : static_cast<int64_t>(0 - magnitude);
}

std::string JSONNumberText(const nlohmann::json& number) {
  if (number.is_number_integer() && !number.is_number_unsigned()) {
    return std::to_string(number.get<int64_t>());
  }
  if (number.is_number_unsigned()) return std::to_string(number.get<uint64_t>());
  if (!number.is_number_float()) return "";
  const double d = number.get<double>();
  char buf[64];
  const double a = std::fabs(d);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof(buf), d,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, res.ptr);
  // Like the API server's encoder: "e-07" becomes "e-7".
  size_t n = out.size();
  if (exponent && n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
    out.erase(n - 2, 1);
  }
  return out;
}

}  // namespace kube
