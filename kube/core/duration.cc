/*
 * Turns duration text into a nanosecond count and back. The parser cuts number and unit pairs off
 * the front of the text, scales each to nanoseconds and sums them as an unsigned magnitude,
 * applying the sign only at the end. The formatter fills a buffer from its last byte backwards, so
 * its helpers share a write index that only moves down. Magnitudes may reach 2^63, because the
 * most negative count has no positive int64 counterpart.
 */
#include "kube/core/duration.h"

#include <cstdint>
#include <utility>

namespace kube {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// The quoting of duration errors: printable ASCII as is (with '"' and '\'
// escaped), every other byte as \xNN.
std::string QuoteDurationText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Reading bytes as unsigned keeps the shift and the table index non-negative: 0xFF gives indexes
  // 15 and 15, hence \xff.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

Error Invalid(std::string_view orig) {
  return Error::New("time: invalid duration " + QuoteDurationText(orig));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits of `s` into `x`; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Testing before the multiplication keeps x * 10 + 9 within 64 bits. The second test still
    // lets 2^63 itself through, which "-9223372036854775808ns" needs.
    if (x > kTwo63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTwo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading digits of `s` as a fraction x / scale; digits beyond what
// fits are consumed and ignored.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // After overflow neither x nor scale moves, so their ratio stays right. For
    // "0.100000000000000000000h" x stops at 10^18 and scale at 10^19, which is still 0.1.
    if (overflow) continue;
    if (x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

bool UnitScale(std::string_view unit, uint64_t& scale) {
  // Microseconds have three spellings: "us", and the UTF-8 forms of the micro sign U+00B5 and the
  // Greek letter mu U+03BC.
  static const std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", kNanosecond},      {"us", kMicrosecond},     {"\xC2\xB5s", kMicrosecond},
      {"\xCE\xBCs", kMicrosecond}, {"ms", kMillisecond}, {"s", kSecond},
      {"m", kMinute},           {"h", kHour},
  };
  for (const auto& [name, value] : kUnits) {
    if (name == unit) {
      scale = value;
      return true;
    }
  }
  return false;
}

// Writes the fraction v / 10^prec into the tail ending at `w`, without
// trailing zeros (and without the point when the fraction is zero); returns
// v / 10^prec.
uint64_t FormatFraction(char* buf, int& w, uint64_t v, int prec) {
  // Digits come out last one first, and print turns on at the first non-zero one. With v = 1500
  // and prec = 3 two zeros are skipped, ".5" is written and 1 is returned. With prec = 0 nothing
  // is written and v comes back unchanged.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FormatInt(char* buf, int& w, uint64_t v) {
  // The loop below writes nothing for zero, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" pass too, while "00" goes on to fail for
  // want of a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(orig);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(orig);
    // Comparing sizes tells whether digits were present, which the value 0 could not. One side of
    // the point is enough: ".5s" and "5.s" pass, ".s" does not.
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return Invalid(orig);
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return Invalid(orig);
    // The unit runs up to the next digit or point, so "1h2m" splits into "1h" and "2m", while
    // "1hm" asks for a unit "hm" and fails.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Error::New("time: missing unit in duration " + QuoteDurationText(orig));
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!UnitScale(unit_text, unit)) {
      return Error::New("time: unknown unit " + QuoteDurationText(unit_text) + " in duration " +
                        QuoteDurationText(orig));
    }
    // Dividing the limit avoids an overflowing product. For hours the quotient is 2562047, so
    // "3000000h" is rejected here.
    if (v > kTwo63 / unit) return Invalid(orig);
    v *= unit;
    if (f > 0) {
      // For "1.5h" f is 5 and scale 10, which adds 5 * 3.6e12 / 10 = 1.8e12. The cast drops any
      // part below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return Invalid(orig);
    }
    total += v;
    if (total > kTwo63) return Invalid(orig);
  }
  if (neg) {
    // -2^63 is representable; negate in unsigned arithmetic.
    return std::chrono::nanoseconds(static_cast<int64_t>(~total + 1));
  }
  // Without a minus sign 2^63 is one more than int64 can hold.
  if (total > kTwo63 - 1) return Invalid(orig);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest result, "-2562047h47m16.854775808s", takes 25 characters.
  char buf[32];
  int w = sizeof(buf);
  const int64_t count = d.count();
  const bool neg = count < 0;
  // Negating as unsigned gives 2^63 for INT64_MIN, where signed negation would overflow.
  uint64_t u = neg ? ~static_cast<uint64_t>(count) + 1 : static_cast<uint64_t>(count);
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec = 0;
    buf[--w] = 's';
    if (u < kMicrosecond) {
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      // The buffer fills backwards, so the second byte of the character is stored first.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN, UTF-8 C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FormatFraction(buf, w, u, prec);
    FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Nine decimals split off the nanoseconds and leave whole seconds: 3723 yields 3s, then 62
    // yields 2m, then 1h. Minutes are written whenever any are left before the split, so 3600
    // seconds give "1h0m0s".
    u = FormatFraction(buf, w, u, 9);
    FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - static_cast<size_t>(w));
}

}  // namespace kube
