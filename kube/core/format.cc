/*
 * Turns a Go-style format text and a list of typed arguments into a string. FormatArgs scans the
 * format, reads flags, width, precision and verb into a Spec, and hands the next argument to
 * FormatOne. That picks a rendering by verb and argument type, using Integer, Float, ValueText or
 * QuoteWith for the text and Pad for the width. A mismatch is written into the output as a "%!"
 * marker and is not reported as a failure, so formatting continues after it. UTF-8 decoding is
 * shared by quoting, padding and truncation, which therefore agree on what counts as one
 * character.
 */
#include "kube/core/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace kube {

// The text stays empty here; ValueText takes the message from the stored error, and FormatArgs
// needs that error to report a %w cause.
FormatArg::FormatArg(const Error& e) : type_(Type::kError), err_(e), type_name_("*kube.Error") {}

// The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
// throw. go_syntax_ copies text_, which relies on text_ being declared first in the class.
FormatArg::FormatArg(const nlohmann::json& j)
    : type_(Type::kCustom),
      text_(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
      go_syntax_(text_),
      type_name_("json") {}

namespace {

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its length,
// or -1 and 1 for an invalid byte.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  int32_t cp;
  // Smallest code point that needs this sequence length. It rejects overlong forms: C0 80 decodes
  // to 0, which is below 0x80.
  int32_t min;
  if ((b0 & 0xE0) == 0xC0) { n = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { n = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { n = 4; cp = b0 & 0x07; min = 0x10000; }
  else return {-1, 1};
  // A sequence cut off by the end of the text consumes one byte only, so the caller resumes at the
  // next byte and handles the remaining ones singly.
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    // Each continuation byte adds six bits. For C3 A9: 3 shifted left by 6 is 192, plus 0x29 gives
    // 233, which is U+00E9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Besides overlong forms, values above the Unicode limit and UTF-16 surrogates are invalid in
  // UTF-8.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

// Lists the ranges to be escaped; a code point outside them counts as printable.
bool IsPrintableRune(int32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;   // C1 controls
  if (cp == 0xAD) return false;                 // soft hyphen
  if (cp >= 0x2028 && cp <= 0x2029) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) return false;
  return true;
}

void AppendEscapedRune(std::string& out, int32_t cp, char quote) {
  // The longest escape is \U with eight digits, ten characters and the terminator.
  char buf[16];
  switch (cp) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  // Only the quote in use is escaped, so an apostrophe inside double quotes stays as it is.
  if (cp == quote) {
    out += '\\';
    out += static_cast<char>(cp);
    return;
  }
  if (IsPrintableRune(cp)) {
    // Re-encode as UTF-8.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return;
  }
  if (cp < 0x80) {
    std::snprintf(buf, sizeof buf, "\\x%02x", cp);
  } else if (cp < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", cp);
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", cp);
  }
  out += buf;
}

std::string QuoteWith(std::string_view s, char quote) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = DecodeRune(s, i);
    if (cp < 0) {
      char buf[8];
      // Without the cast, a byte from 0x80 up would be sign-extended where char is signed and
      // print as more than two digits.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else {
      AppendEscapedRune(out, cp, quote);
    }
    i += n;
  }
  out += quote;
  return out;
}

// Minus one means "not given", which differs from an explicit zero: "%.0f" asks for no decimals,
// while "%f" falls back to six.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

// Width counts code points, not bytes, with an invalid byte counting as one. An unset width of -1
// is below any length, so the text is then copied unchanged. The minus flag wins over the zero
// flag.
void Pad(std::string& out, const std::string& text, const Spec& spec, bool numeric) {
  int len = 0;
  for (size_t i = 0; i < text.size();) {
    i += DecodeRune(text, i).second;
    ++len;
  }
  if (spec.width <= len) {
    out += text;
    return;
  }
  size_t fill = static_cast<size_t>(spec.width - len);
  if (spec.minus) {
    out += text;
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // Zeros go between sign and digits: "-42" at width 5 has a fill of 2 and becomes "-0042".
    size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    out.append(text, 0, sign);
    out.append(fill, '0');
    out.append(text, sign, std::string::npos);
  } else {
    out.append(fill, ' ');
    out += text;
  }
}

std::string Integer(uint64_t magnitude, bool negative, int base, bool upper, const Spec& spec) {
  // The longest case is a 64-bit value in base 2, which takes 64 digits.
  char digits[72];
  auto res = std::to_chars(digits, digits + sizeof digits, magnitude, base);
  std::string body(digits, res.ptr);
  if (upper) for (auto& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Precision is a minimum digit count, applied before sign and prefix are added: -42 with
  // precision 5 gives "-00042".
  if (spec.precision >= 0 && static_cast<int>(body.size()) < spec.precision) {
    body.insert(0, static_cast<size_t>(spec.precision) - body.size(), '0');
  }
  std::string prefix;
  if (spec.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    else if (base == 8) prefix = "0";
    else if (base == 2) prefix = "0b";
  }
  std::string sign = negative ? "-" : (spec.plus ? "+" : (spec.space ? " " : ""));
  return sign + prefix + body;
}

// Go's %g/%v for a float64: the shortest text that reads back exactly, with
// an exponent when it is below -4 or at least `eprec` (6, as Go does for %v and %g).
std::string ShortestFloat(double d, int eprec) {
  // These must be handled first. Their text has no exponent, so the std::stoi below would throw on
  // it.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Inf" : "+Inf";
  char buf[64];
  // The scientific form is produced first because it exposes the exponent. 1e6 gives exponent 6
  // and keeps that form as "1e+06"; 100 gives exponent 2 and is printed again as plain "100".
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  auto epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  if (exp < -4 || exp >= eprec) {
    // Go writes at least two exponent digits: 1e+06.
    std::string mant = sci.substr(0, epos);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return mant + ebuf;
  }
  // Only exponents from -4 up to eprec - 1 get here, which keeps the fixed text short enough for
  // the buffer.
  res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string Float(double d, const Spec& spec, char verb) {
  if (verb == 'v' || (verb == 'g' && spec.precision < 0)) {
    std::string s = ShortestFloat(d, 6);
    if (spec.plus && d >= 0) s = "+" + s;
    return s;
  }
  char fmtbuf[16];
  // Builds a printf format from the parsed one, such as "%+.2f". Width is left out because Pad
  // applies it afterwards.
  std::snprintf(fmtbuf, sizeof fmtbuf, "%%%s.%d%c", spec.plus ? "+" : "",
                spec.precision < 0 ? 6 : spec.precision, verb);
  char buf[512];
  std::snprintf(buf, sizeof buf, fmtbuf, d);
  return buf;
}

// The value text of an argument, as %v prints it.
std::string ValueText(const FormatArg& a, const Spec& spec) {
  switch (a.type()) {
    case FormatArg::Type::kString: return a.text();
    case FormatArg::Type::kInt: {
      int64_t v = a.int_value();
      // Negating in unsigned arithmetic keeps the smallest int64 valid: its magnitude, 2 to the
      // 63rd, does not fit in an int64, and signed negation would overflow.
      uint64_t mag = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      return Integer(mag, v < 0, 10, false, spec);
    }
    case FormatArg::Type::kUint: return Integer(a.uint_value(), false, 10, false, spec);
    case FormatArg::Type::kDouble: return Float(a.double_value(), spec, 'v');
    case FormatArg::Type::kBool: return a.uint_value() ? "true" : "false";
    case FormatArg::Type::kError: return a.error() ? a.error().message() : "<nil>";
    case FormatArg::Type::kCustom: return spec.sharp ? a.go_syntax() : a.text();
  }
  return "";
}

std::string BadVerb(const FormatArg& a, char verb) {
  // A default Spec keeps the flags and precision of the failed verb out of the marker.
  Spec plain;
  return std::string("%!") + verb + "(" + a.type_name() + "=" + ValueText(a, plain) + ")";
}

void FormatOne(std::string& out, const FormatArg& a, const Spec& spec) {
  const char verb = spec.verb;
  const bool is_int = a.type() == FormatArg::Type::kInt || a.type() == FormatArg::Type::kUint;
  const bool negative = a.type() == FormatArg::Type::kInt && a.int_value() < 0;
  const uint64_t mag = a.type() == FormatArg::Type::kInt
                           ? (negative ? uint64_t{0} - static_cast<uint64_t>(a.int_value())
                                       : static_cast<uint64_t>(a.int_value()))
                           : a.uint_value();
  // A case that handles its argument returns; one that does not fit the argument's type breaks out
  // of the switch and ends in BadVerb.
  switch (verb) {
    case 'T': Pad(out, a.type_name(), spec, false); return;
    case 'v':
    case 'w': {
      if (spec.sharp && a.type() == FormatArg::Type::kString) {
        Pad(out, QuoteWith(a.text(), '"'), spec, false);
        return;
      }
      Pad(out, ValueText(a, spec), spec, is_int || a.type() == FormatArg::Type::kDouble);
      return;
    }
    case 's':
      if (is_int || a.type() == FormatArg::Type::kDouble || a.type() == FormatArg::Type::kBool) break;
      {
        std::string text = ValueText(a, Spec{});
        if (spec.precision >= 0) {
          size_t i = 0;
          // Steps by whole code points, so truncation does not split a valid multi-byte character.
          for (int n = 0; n < spec.precision && i < text.size(); ++n) i += DecodeRune(text, i).second;
          text.resize(i);
        }
        Pad(out, text, spec, false);
      }
      return;
    case 'q':
      if (is_int) {
        std::string q = QuoteWith(std::string(1, static_cast<char>(mag & 0x7F)), '\'');
        // The line above covers ASCII only. Larger values are rebuilt from the code point, and
        // those beyond Unicode become U+FFFD.
        if (mag >= 0x80) {
          q = "'";
          AppendEscapedRune(q, static_cast<int32_t>(mag > 0x10FFFF ? 0xFFFD : mag), '\'');
          q += "'";
        }
        Pad(out, q, spec, false);
        return;
      }
      if (a.type() == FormatArg::Type::kDouble || a.type() == FormatArg::Type::kBool) break;
      // A backquoted text cannot contain a backquote, so such a text falls through to double
      // quotes.
      if (spec.sharp && ValueText(a, Spec{}).find('`') == std::string::npos) {
        Pad(out, "`" + ValueText(a, Spec{}) + "`", spec, false);
        return;
      }
      Pad(out, QuoteWith(ValueText(a, Spec{}), '"'), spec, false);
      return;
    case 'd':
      if (!is_int) break;
      Pad(out, Integer(mag, negative, 10, false, spec), spec, true);
      return;
    case 'b':
    case 'o':
    case 'x':
    case 'X': {
      int base = verb == 'b' ? 2 : verb == 'o' ? 8 : 16;
      if (is_int) {
        Pad(out, Integer(mag, negative, base, verb == 'X', spec), spec, true);
        return;
      }
      if (base == 16 && (a.type() == FormatArg::Type::kString || a.type() == FormatArg::Type::kCustom)) {
        std::string text = ValueText(a, Spec{});
        std::string hex;
        const char* digits = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        // The unsigned type keeps c >> 4 within 0 to 15, a valid index into digits. The text "hi"
        // gives "6869".
        for (unsigned char c : text) {
          hex += digits[c >> 4];
          hex += digits[c & 15];
        }
        Pad(out, hex, spec, false);
        return;
      }
      break;
    }
    case 'c':
      if (!is_int) break;
      {
        std::string c;
        AppendEscapedRune(c, static_cast<int32_t>(mag > 0x10FFFF ? 0xFFFD : mag), 0);
        Pad(out, c, spec, false);
      }
      return;
    case 't':
      if (a.type() != FormatArg::Type::kBool) break;
      Pad(out, a.uint_value() ? "true" : "false", spec, false);
      return;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      if (a.type() != FormatArg::Type::kDouble) break;
      Pad(out, Float(a.double_value(), spec, verb), spec, true);
      return;
    default: break;
  }
  out += BadVerb(a, verb);
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, '"'); }

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args, int* wrapped) {
  // Reset up front, so the caller sees -1 even when the format holds no %w.
  if (wrapped) *wrapped = -1;
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size();) {
    char c = format[i];
    if (c != '%') {
      size_t j = format.find('%', i);
      if (j == std::string_view::npos) j = format.size();
      out.append(format.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    // Flags may come in any order and repeat. A leading 0 is taken here, so "%05d" sets the zero
    // flag and leaves 5 as the width.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') spec.minus = true;
      else if (f == '+') spec.plus = true;
      else if (f == '#') spec.sharp = true;
      else if (f == ' ') spec.space = true;
      else if (f == '0') spec.zero = true;
      else break;
    }
    auto read_number = [&](int& target) {
      int n = 0;
      bool any = false;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        // Stops adding digits once n reaches 100000, which bounds it at 999999 and prevents
        // overflow; the remaining digits are still consumed.
        if (n < 100000) n = n * 10 + (format[i] - '0');
        any = true;
        ++i;
      }
      if (any) target = n;
    };
    read_number(spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A point without digits means precision zero, since read_number leaves its target alone
      // when it finds none.
      spec.precision = 0;
      read_number(spec.precision);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    // The argument index stays put and scanning goes on, so the literal text after a missing
    // argument is still printed.
    if (next >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[next];
    // Only the first %w with a non-empty error is recorded; later ones are just printed.
    if (spec.verb == 'w' && wrapped && *wrapped < 0 && a.type() == FormatArg::Type::kError && a.error()) {
      *wrapped = static_cast<int>(next);
    }
    FormatOne(out, a, spec);
    ++next;
  }
  // Unused arguments are listed with type and value: a leftover "x" prints as "%!(EXTRA
  // string=x)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].type_name();
      out += '=';
      out += ValueText(args[k], Spec{});
    }
    out += ')';
  }
  return out;
}

}  // namespace kube
