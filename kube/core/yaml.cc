#include "kube/core/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "kube/core/base64.h"
#include "kube/core/format.h"

namespace kube {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

Error DecodeError(std::string text) { return Error::New(std::move(text), Error::Kind::kDecode); }

Error YAMLError(size_t line, std::string_view problem) {
  return DecodeError(Format("yaml: line %d: %s", line, problem));
}

// A scalar's text for an error message, cut short when long.
std::string Excerpt(std::string_view s) {
  constexpr size_t kMax = 40;
  if (s.size() <= kMax) return std::string(s);
  size_t n = kMax;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // keep UTF-8 whole
  return std::string(s.substr(0, n)) + "...";
}

size_t LineAt(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(offset), '\n'));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------------------
// Scalar resolution.

// What a scalar resolved to.
enum class Kind { kNull, kBool, kInt, kFloat, kStr };

const char* KindTag(Kind k) {
  switch (k) {
    case Kind::kNull: return "!!null";
    case Kind::kBool: return "!!bool";
    case Kind::kInt: return "!!int";
    case Kind::kFloat: return "!!float";
    case Kind::kStr: return "!!str";
  }
  return "!!str";
}

// First-character classes: which resolutions a plain scalar may have.
enum Hint : unsigned char { kNone = 0, kWord = 'M', kSign = 'S', kDigit = 'D', kDot = '.' };

struct HintTable {
  unsigned char t[256] = {};
  constexpr HintTable() {
    t[static_cast<unsigned char>('+')] = kSign;
    t[static_cast<unsigned char>('-')] = kSign;
    for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = kDigit;
    for (char c : std::string_view("yYnNtTfFoO~")) t[static_cast<unsigned char>(c)] = kWord;
    t[static_cast<unsigned char>('.')] = kDot;
  }
};
constexpr HintTable kHints;

struct Word {
  std::string_view text;
  Kind kind;
  double value;  // bool: 0/1; float: the special value
};

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The words with a meaning of their own, grouped by length.
constexpr Word kWords[] = {
    {"y", Kind::kBool, 1},        {"Y", Kind::kBool, 1},        {"n", Kind::kBool, 0},
    {"N", Kind::kBool, 0},        {"~", Kind::kNull, 0},        {"on", Kind::kBool, 1},
    {"On", Kind::kBool, 1},       {"ON", Kind::kBool, 1},       {"no", Kind::kBool, 0},
    {"No", Kind::kBool, 0},       {"NO", Kind::kBool, 0},       {"yes", Kind::kBool, 1},
    {"Yes", Kind::kBool, 1},      {"YES", Kind::kBool, 1},      {"off", Kind::kBool, 0},
    {"Off", Kind::kBool, 0},      {"OFF", Kind::kBool, 0},      {"true", Kind::kBool, 1},
    {"True", Kind::kBool, 1},     {"TRUE", Kind::kBool, 1},     {"null", Kind::kNull, 0},
    {"Null", Kind::kNull, 0},     {"NULL", Kind::kNull, 0},     {".nan", Kind::kFloat, kNaN},
    {".NaN", Kind::kFloat, kNaN}, {".NAN", Kind::kFloat, kNaN}, {".inf", Kind::kFloat, kInf},
    {".Inf", Kind::kFloat, kInf}, {".INF", Kind::kFloat, kInf}, {"false", Kind::kBool, 0},
    {"False", Kind::kBool, 0},    {"FALSE", Kind::kBool, 0},    {"+.inf", Kind::kFloat, kInf},
    {"+.Inf", Kind::kFloat, kInf}, {"+.INF", Kind::kFloat, kInf}, {"-.inf", Kind::kFloat, -kInf},
    {"-.Inf", Kind::kFloat, -kInf}, {"-.INF", Kind::kFloat, -kInf},
};
constexpr size_t kLongestWord = 5;

// kWordsOfLength[n] is the index of the first word of length n or more.
constexpr std::array<size_t, kLongestWord + 2> kWordsOfLength = [] {
  std::array<size_t, kLongestWord + 2> first{};
  for (size_t n = 0; n <= kLongestWord + 1; ++n) {
    size_t i = 0;
    while (i < std::size(kWords) && kWords[i].text.size() < n) ++i;
    first[n] = i;
  }
  return first;
}();

const Word* FindWord(std::string_view s) {
  if (s.size() > kLongestWord) return nullptr;
  for (size_t i = kWordsOfLength[s.size()]; i < kWordsOfLength[s.size() + 1]; ++i) {
    if (kWords[i].text == s) return &kWords[i];
  }
  return nullptr;
}

// Reads an integer the way Go's strconv.ParseInt/ParseUint do with base 0
// (sign, then 0x/0o/0b or a leading 0 for octal, else decimal). `s` has no
// underscores. Sets *u to the magnitude; false when not an integer or when it
// overflows uint64.
bool ParseMagnitude(std::string_view s, uint64_t* u) {
  if (s.empty()) return false;
  unsigned base = 10;
  if (s[0] == '0' && s.size() > 1) {
    char p = static_cast<char>(s[1] | 0x20);
    if (s.size() >= 3 && p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (IsDigit(c)) d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    if (d >= base) return false;
    if (v > (UINT64_MAX - d) / base) return false;
    v = v * base + d;
  }
  *u = v;
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloatText(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0;
  while (i < n && IsDigit(s[i])) ++i, ++int_digits;
  if (i < n && s[i] == '.') {
    ++i;
    size_t frac_digits = 0;
    while (i < n && IsDigit(s[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == n;
}

// Converts a text IsFloatText accepted. False when it overflows a double
// (such a text stays a string); underflow gives zero.
bool ParseFloatText(std::string_view s, double* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: the decimal exponent of the first significant
    // digit tells which.
    long exp10 = 0;
    size_t e = s.find_first_of("eE");
    std::string_view mant = s.substr(0, e);
    if (e != std::string_view::npos) {
      std::string_view es = s.substr(e + 1);
      bool eneg = !es.empty() && es[0] == '-';
      if (!es.empty() && (es[0] == '-' || es[0] == '+')) es.remove_prefix(1);
      for (char c : es) {
        exp10 = std::min<long>(exp10 * 10 + (c - '0'), 1'000'000'000L);
      }
      if (eneg) exp10 = -exp10;
    }
    size_t dot = mant.find('.');
    std::string_view ip = mant.substr(0, dot);
    size_t lead = ip.find_first_not_of('0');
    if (lead != std::string_view::npos) {
      exp10 += static_cast<long>(ip.size() - lead);
    } else if (dot != std::string_view::npos) {
      std::string_view fp = mant.substr(dot + 1);
      size_t f = fp.find_first_not_of('0');
      exp10 -= static_cast<long>(f == std::string_view::npos ? fp.size() : f);
    }
    if (exp10 > 0) return false;
    v = 0;
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    return false;
  }
  *out = neg ? -v : v;
  return true;
}

// Go's rule for underscores in decimal number literals: each one stands
// between two digits.
bool UnderscoresOK(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_' && (i == 0 || i + 1 == s.size() || !IsDigit(s[i - 1]) || !IsDigit(s[i + 1]))) return false;
  }
  return true;
}

std::string WithoutUnderscores(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (char c : s) {
    if (c != '_') r.push_back(c);
  }
  return r;
}

// Resolves the text of a plain scalar (or of a tagged one: the tag is then
// checked against the result) and returns its kind. Sets `out` unless the
// kind is kStr: the caller makes the string from the text, or not at all.
Kind ResolvePlain(std::string_view s, Json& out) {
  if (s.empty()) {
    out = nullptr;
    return Kind::kNull;
  }
  const unsigned char hint = kHints.t[static_cast<unsigned char>(s[0])];
  if (hint == kNone) return Kind::kStr;
  if (const Word* w = FindWord(s)) {
    if (w->kind == Kind::kBool) out = w->value != 0;
    else if (w->kind == Kind::kNull) out = nullptr;
    else out = w->value;
    return w->kind;
  }
  if (hint == kDot) {
    // A float such as .5 or .5e3 (underscores between digits allowed).
    if (s.find('_') == std::string_view::npos) {
      double v;
      if (s.size() > 1 && IsDigit(s[1]) && IsFloatText(s) && ParseFloatText(s, &v)) {
        out = v;
        return Kind::kFloat;
      }
    } else if (UnderscoresOK(s)) {
      std::string plain = WithoutUnderscores(s);
      double v;
      if (plain.size() > 1 && IsDigit(plain[1]) && IsFloatText(plain) && ParseFloatText(plain, &v)) {
        out = v;
        return Kind::kFloat;
      }
    }
  } else if (hint == kDigit || hint == kSign) {
    std::string buf;
    std::string_view plain = s;
    if (s.find('_') != std::string_view::npos) {
      buf = WithoutUnderscores(s);
      plain = buf;
    }
    bool neg = false;
    std::string_view mag = plain;
    if (!mag.empty() && (mag[0] == '+' || mag[0] == '-')) {
      neg = mag[0] == '-';
      mag.remove_prefix(1);
    }
    uint64_t u;
    if (ParseMagnitude(mag, &u)) {
      if (neg && u <= static_cast<uint64_t>(INT64_MAX) + 1) {
        out = static_cast<int64_t>(0 - u);
        return Kind::kInt;
      }
      if (!neg && u <= static_cast<uint64_t>(INT64_MAX)) {
        out = static_cast<int64_t>(u);
        return Kind::kInt;
      }
      if (plain[0] != '+' && plain[0] != '-') {  // a signed text never reads as uint64
        out = u;
        return Kind::kInt;
      }
    }
    double v;
    if (IsFloatText(plain) && ParseFloatText(plain, &v)) {
      out = v;
      return Kind::kFloat;
    }
  }
  return Kind::kStr;
}

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD,
// as JSON text must be.
std::string ValidUTF8(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) len = 1, cp = c;
    else if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      ok = false;
    }
    if (ok) {
      r.append(s.substr(i, len));
      i += len;
    } else {
      r.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return r;
}

// Go's strconv.FormatFloat(v, 'g', -1, 32): how Kubernetes writes a
// floating-point mapping key.
std::string FloatKeyText(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  float f = static_cast<float>(d);
  if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // d[.ddd]e±XX
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  std::string out = std::signbit(f) ? "-" : "";
  if (digits == "0") return out + "0";
  const int nd = static_cast<int>(digits.size());
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  const int dp = exp + 1;
  if (dp > 0) {
    for (int i = 0; i < dp; ++i) out += i < nd ? digits[static_cast<size_t>(i)] : '0';
  } else {
    out += '0';
  }
  if (nd > dp) {
    out += '.';
    for (int i = dp; i < nd; ++i) out += i < 0 ? '0' : digits[static_cast<size_t>(i)];
  }
  return out;
}

// ---------------------------------------------------------------------------
// libyaml plumbing.

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { Reset(); }
  void Reset() {
    if (live_) yaml_event_delete(&e_);
    live_ = false;
  }
  yaml_event_t* get() { return &e_; }
  const yaml_event_t& operator*() const { return e_; }
  const yaml_event_t* operator->() const { return &e_; }
  void set_live() { live_ = true; }

 private:
  yaml_event_t e_{};
  bool live_ = false;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {
    ok_ = yaml_parser_initialize(&p_) != 0;
    if (ok_) {
      yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() {
    if (ok_) yaml_parser_delete(&p_);
  }

  // The next event, or the parser's error.
  Error Next(Event& ev) {
    ev.Reset();
    if (!ok_) return DecodeError("yaml: out of memory");
    if (!yaml_parser_parse(&p_, ev.get())) return Failure();
    ev.set_live();
    return Error();
  }

 private:
  Error Failure() const {
    std::string problem = p_.problem ? p_.problem : "unknown problem parsing YAML content";
    if (p_.error == YAML_MEMORY_ERROR) return DecodeError("yaml: out of memory");
    if (p_.error == YAML_READER_ERROR) {
      if (p_.problem_value != -1) problem += Format(" (byte %#x)", p_.problem_value);
      return YAMLError(LineAt(text_, p_.problem_offset), problem);
    }
    return YAMLError(p_.problem_mark.line + 1, problem);
  }

  std::string_view text_;
  yaml_parser_t p_{};
  bool ok_ = false;
};

// ---------------------------------------------------------------------------
// The document builder: turns the events of one document into a Json value.

std::string_view AsView(const yaml_char_t* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

class Decoder {
 public:
  explicit Decoder(std::string_view text) : parser_(text) {}

  // Decodes documents until the end of the stream; with `single`, a second
  // document with content is an error.
  Error Run(std::vector<Json>* docs, bool single) {
    Event ev;
    for (;;) {
      if (Error err = parser_.Next(ev)) return err;
      Error err;
      switch (ev->type) {
        case YAML_STREAM_END_EVENT:
          return Error();
        case YAML_DOCUMENT_START_EVENT:
          StartDocument();
          break;
        case YAML_DOCUMENT_END_EVENT:
          if (!root_empty_) {
            if (single && !docs->empty()) return YAMLError(doc_line_, "expected a single document, found another");
            docs->push_back(std::move(root_));
          }
          break;
        case YAML_SCALAR_EVENT:
          err = OnScalar(*ev);
          break;
        case YAML_ALIAS_EVENT:
          err = OnAlias(*ev);
          break;
        case YAML_SEQUENCE_START_EVENT:
          err = OnStart(*ev, false, AsView(ev->data.sequence_start.anchor));
          break;
        case YAML_MAPPING_START_EVENT:
          err = OnStart(*ev, true, AsView(ev->data.mapping_start.anchor));
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          err = OnEnd();
          break;
        default:
          break;
      }
      if (err) return err;
    }
  }

 private:
  // An anchored node. A scalar is kept by value; a mapping or sequence by
  // its container, which stays where it is in the document being built
  // (moving a Json moves the pointer to its container, not the container),
  // so defining an anchor copies nothing.
  struct Anchor {
    Json scalar;
    const Json::object_t* object = nullptr;
    const Json::array_t* array = nullptr;
    size_t nodes = 0;   // nodes a copy adds
    size_t height = 0;  // nesting levels: 0 for a scalar
    bool complete = false;
  };

  struct Merge {
    Json source;
    size_t line;
    bool copied;  // the value of an alias: a private copy, free to move from
  };

  struct Frame {
    Json* target = nullptr;     // the object or array being filled
    bool mapping = false;
    bool have_key = false;      // mapping: a key waits for its value
    bool merge_key = false;     // mapping: that key is "<<"
    Json* slot = nullptr;       // mapping: where the waiting key's value goes
    std::vector<Merge> merges;  // mapping: "<<" values, applied at its end
    std::string anchor;         // the anchor named on this node, if any
    size_t first_node = 0;
    size_t child_height = 0;
  };

  void StartDocument() {
    anchors_.clear();
    frames_.clear();
    kept_.clear();
    root_ = nullptr;
    root_empty_ = false;
    nodes_ = 0;
    alias_nodes_ = 0;
    doc_line_ = 0;
  }

  bool InKeyPosition() const { return !frames_.empty() && frames_.back().mapping && !frames_.back().have_key; }

  // Where the next value goes. Pointers stay valid while the value is being
  // built: nothing else is added to its container in the meantime.
  Json* Slot(size_t line, bool copied = false) {
    if (frames_.empty()) {
      doc_line_ = line;
      return &root_;
    }
    Frame& f = frames_.back();
    if (!f.mapping) {
      auto& arr = f.target->get_ref<Json::array_t&>();
      arr.emplace_back();
      return &arr.back();
    }
    if (f.merge_key) {
      f.merges.push_back(Merge{Json(), line, copied});
      return &f.merges.back().source;
    }
    return f.slot;
  }

  void AfterValue(size_t height) {
    if (frames_.empty()) return;
    Frame& f = frames_.back();
    f.child_height = std::max(f.child_height, height);
    f.have_key = false;
    f.merge_key = false;
  }

  Error SetKey(std::string key, size_t line) {
    Frame& f = frames_.back();
    auto& obj = f.target->get_ref<Json::object_t&>();
    if (obj.empty() || obj.rbegin()->first < key) {
      // Keys usually come sorted (Kubernetes writes them so): append.
      f.slot = &obj.emplace_hint(obj.end(), std::move(key), nullptr)->second;
    } else {
      auto [it, inserted] = obj.try_emplace(std::move(key));
      if (!inserted) return YAMLError(line, Format("key %q already set in map", key));  // key was not moved
      f.slot = &it->second;
    }
    f.have_key = true;
    return Error();
  }

  // The text of a scalar used as a mapping key; false for a collection.
  static bool KeyText(const Json& k, std::string* out) {
    switch (k.type()) {
      case Json::value_t::string: *out = k.get_ref<const std::string&>(); return true;
      case Json::value_t::null: *out = "null"; return true;
      case Json::value_t::boolean: *out = k.get<bool>() ? "true" : "false"; return true;
      case Json::value_t::number_integer: *out = std::to_string(k.get<int64_t>()); return true;
      case Json::value_t::number_unsigned: *out = std::to_string(k.get<uint64_t>()); return true;
      case Json::value_t::number_float: *out = FloatKeyText(k.get<double>()); return true;
      default: return false;
    }
  }

  void RegisterScalar(std::string_view name, const Json& value) {
    Anchor& a = anchors_[std::string(name)];
    a = Anchor();
    a.scalar = value;
    a.nodes = 1;
    a.complete = true;
  }

  // Resolves a scalar event into `out`.
  static Error Resolve(const yaml_event_t& ev, Json& out) {
    const auto& sc = ev.data.scalar;
    std::string_view text(reinterpret_cast<const char*>(sc.value), sc.length);
    const size_t line = ev.start_mark.line + 1;
    if (sc.tag == nullptr) {
      if (!sc.plain_implicit || ResolvePlain(text, out) == Kind::kStr) out = text;
      return Error();
    }
    std::string_view tag = AsView(sc.tag);
    if (tag.substr(0, kTagPrefix.size()) != kTagPrefix) {  // "!" and local tags: the text
      out = text;
      return Error();
    }
    std::string_view name = tag.substr(kTagPrefix.size());
    Kind want;
    if (name == "null") {
      want = Kind::kNull;
    } else if (name == "bool") {
      want = Kind::kBool;
    } else if (name == "int") {
      want = Kind::kInt;
    } else if (name == "float") {
      want = Kind::kFloat;
    } else if (name == "binary") {
      Result<std::string> data = Base64DecodeStrict(text);
      if (!data.ok()) return YAMLError(line, "!!binary value contains invalid base64 data");
      out = ValidUTF8(*data);
      return Error();
    } else if (name == "timestamp") {
      // Kept as text, as long as it starts like a date (YYYY-).
      if (text.size() > 4 && std::all_of(text.begin(), text.begin() + 4, IsDigit) && text[4] == '-') {
        out = text;
        return Error();
      }
      Kind got = ResolvePlain(text, out);
      return YAMLError(line, Format("cannot decode %s `%s` as a !!timestamp", KindTag(got), Excerpt(text)));
    } else {  // !!str and tags of other types
      out = text;
      return Error();
    }
    Kind got = ResolvePlain(text, out);
    if (got == want) return Error();
    if (want == Kind::kFloat && got == Kind::kInt) {
      out = out.is_number_unsigned() ? static_cast<double>(out.get<uint64_t>())
                                     : static_cast<double>(out.get<int64_t>());
      return Error();
    }
    return YAMLError(line, Format("cannot decode %s `%s` as a %s", KindTag(got), Excerpt(text), KindTag(want)));
  }

  static bool IsMergeKey(const yaml_event_t& ev) {
    const auto& sc = ev.data.scalar;
    if (sc.length != 2 || std::memcmp(sc.value, "<<", 2) != 0) return false;
    if (sc.tag == nullptr) return sc.plain_implicit != 0;
    return AsView(sc.tag) == "tag:yaml.org,2002:merge";
  }

  static constexpr const char* kCollectionKey = "invalid map key: a mapping or sequence cannot be a key";

  Error OnScalar(const yaml_event_t& ev) {
    const auto& sc = ev.data.scalar;
    const size_t line = ev.start_mark.line + 1;
    std::string_view text(reinterpret_cast<const char*>(sc.value), sc.length);
    std::string_view anchor = AsView(sc.anchor);
    ++nodes_;
    if (InKeyPosition()) {
      if (IsMergeKey(ev)) {
        frames_.back().merge_key = true;
        frames_.back().have_key = true;
        if (!anchor.empty()) RegisterScalar(anchor, Json("<<"));
        return Error();
      }
      Json k;
      if (sc.tag == nullptr && anchor.empty()) {  // the usual key: no string made but the key
        if (!sc.plain_implicit || ResolvePlain(text, k) == Kind::kStr) return SetKey(std::string(text), line);
        std::string key;
        KeyText(k, &key);
        return SetKey(std::move(key), line);
      }
      if (Error err = Resolve(ev, k)) return err;
      if (!anchor.empty()) RegisterScalar(anchor, k);
      std::string key;
      if (k.is_string()) key = std::move(k.get_ref<std::string&>());
      else KeyText(k, &key);
      return SetKey(std::move(key), line);
    }
    if (frames_.empty() && text.empty() && sc.tag == nullptr && anchor.empty() && sc.plain_implicit) {
      root_empty_ = true;  // a document without content
      return Error();
    }
    Json* slot = Slot(line);
    if (Error err = Resolve(ev, *slot)) return err;
    if (slot->is_number_float() && !std::isfinite(slot->get<double>())) {
      return YAMLError(line, Format("cannot represent %s in JSON", Excerpt(text)));
    }
    if (!anchor.empty()) RegisterScalar(anchor, *slot);
    AfterValue(0);
    return Error();
  }

  Error OnAlias(const yaml_event_t& ev) {
    const size_t line = ev.start_mark.line + 1;
    std::string name(AsView(ev.data.alias.anchor));
    auto it = anchors_.find(name);
    if (it == anchors_.end()) return YAMLError(line, Format("unknown anchor '%s' referenced", name));
    const Anchor& a = it->second;
    if (!a.complete) return YAMLError(line, Format("anchor '%s' value contains itself", name));
    if (InKeyPosition()) {
      std::string key;
      if (a.object || a.array || !KeyText(a.scalar, &key)) return YAMLError(line, kCollectionKey);
      ++nodes_;
      return SetKey(std::move(key), line);
    }
    if (frames_.size() + a.height > kMaxDepth) return YAMLError(line, Format("exceeded max depth of %d", kMaxDepth));
    alias_nodes_ += a.nodes;
    if (alias_nodes_ > kMaxAliasNodes) return YAMLError(line, "document contains excessive aliasing");
    nodes_ += a.nodes;
    Json* slot = Slot(line, /*copied=*/true);
    if (a.object) {
      *slot = Json::object();
      slot->get_ref<Json::object_t&>() = *a.object;
    } else if (a.array) {
      *slot = Json::array();
      slot->get_ref<Json::array_t&>() = *a.array;
    } else {
      *slot = a.scalar;
    }
    AfterValue(a.height);
    return Error();
  }

  Error OnStart(const yaml_event_t& ev, bool mapping, std::string_view anchor) {
    const size_t line = ev.start_mark.line + 1;
    if (InKeyPosition()) return YAMLError(line, kCollectionKey);
    if (frames_.size() >= kMaxDepth) return YAMLError(line, Format("exceeded max depth of %d", kMaxDepth));
    Json* target = Slot(line);
    *target = mapping ? Json::object() : Json::array();
    Frame& f = frames_.emplace_back();
    f.target = target;
    f.mapping = mapping;
    f.first_node = nodes_;
    if (!anchor.empty()) {
      f.anchor = anchor;
      anchors_[f.anchor] = Anchor();  // incomplete: an alias to it from inside is an error
    }
    ++nodes_;
    return Error();
  }

  Error OnEnd() {
    Frame& f = frames_.back();
    if (!f.merges.empty()) {
      if (Error err = ApplyMerges(f)) return err;
    }
    const size_t height = f.child_height + 1;
    if (!f.anchor.empty()) {
      Anchor& a = anchors_[f.anchor];
      if (f.mapping) a.object = &f.target->get_ref<const Json::object_t&>();
      else a.array = &f.target->get_ref<const Json::array_t&>();
      a.nodes = nodes_ - f.first_node;
      a.height = height;
      a.complete = true;
    }
    frames_.pop_back();
    AfterValue(height);
    return Error();
  }

  // Adds to the mapping every merged entry it does not set itself; of a list
  // of merged mappings the first one to set a key wins. Sources written in
  // place may hold anchored containers, so they are copied from and kept
  // until the document ends; copies made for aliases are moved from.
  Error ApplyMerges(Frame& f) {
    auto& obj = f.target->get_ref<Json::object_t&>();
    for (Merge& m : f.merges) {
      const bool ok = m.source.is_object() ||
                      (m.source.is_array() && std::all_of(m.source.begin(), m.source.end(),
                                                          [](const Json& j) { return j.is_object(); }));
      if (!ok) return YAMLError(m.line, "map merge requires map or sequence of maps as the value");
      auto merge_one = [&](Json& src) {
        for (auto& [k, v] : src.get_ref<Json::object_t&>()) {
          if (m.copied) obj.try_emplace(k, std::move(v));
          else obj.try_emplace(k, v);
        }
      };
      if (m.source.is_object()) {
        merge_one(m.source);
      } else {
        for (Json& src : m.source.get_ref<Json::array_t&>()) merge_one(src);
      }
      if (!m.copied) kept_.push_back(std::move(m.source));
    }
    return Error();
  }

  Parser parser_;
  std::unordered_map<std::string, Anchor> anchors_;
  std::vector<Frame> frames_;
  std::vector<Json> kept_;  // merge sources that anchors may point into
  Json root_;
  bool root_empty_ = false;
  size_t doc_line_ = 0;
  size_t nodes_ = 0;
  size_t alias_nodes_ = 0;
};

// ---------------------------------------------------------------------------
// JSON streams.

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

size_t SkipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  return pos;
}

// Finds the end of the JSON value that starts at `pos` (not white space) so
// that it can be parsed on its own; malformed values end where the parser
// will find the problem.
Error ScanJSONValue(std::string_view text, size_t pos, size_t* end) {
  const size_t n = text.size();
  char c = text[pos];
  if (c == '{' || c == '[' || c == '"') {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = pos; i < n; ++i) {
      char ch = text[i];
      if (in_string) {
        if (ch == '\\') ++i;
        else if (ch == '"') {
          in_string = false;
          if (depth == 0) {
            *end = i + 1;
            return Error();
          }
        }
        continue;
      }
      if (ch == '"') {
        in_string = true;
      } else if (ch == '{' || ch == '[') {
        if (++depth > kMaxDepth) {
          return DecodeError(Format("json: line %d: exceeded max depth of %d", LineAt(text, i), kMaxDepth));
        }
      } else if (ch == '}' || ch == ']') {
        if (depth == 0 || --depth == 0) {
          *end = i + 1;
          return Error();
        }
      }
    }
    *end = n;
    return Error();
  }
  size_t i = pos + 1;
  while (i < n && !IsSpace(text[i]) && std::strchr("{}[],:\"", text[i]) == nullptr) ++i;
  *end = i;
  return Error();
}

// "[json.exception.parse_error.101] parse error at line 1, column 2: what"
// gives "what".
std::string JSONProblem(const char* what) {
  std::string_view s(what);
  if (s.substr(0, 1) == "[") {
    size_t close = s.find("] ");
    if (close != std::string_view::npos) s.remove_prefix(close + 2);
  }
  if (s.substr(0, 11) == "parse error") {
    size_t colon = s.find(": ");
    if (colon != std::string_view::npos) s.remove_prefix(colon + 2);
  }
  return std::string(s);
}

Result<std::vector<Json>> DecodeJSONStream(std::string_view text) {
  std::vector<Json> docs;
  size_t pos = SkipSpace(text, 0);
  while (pos < text.size()) {
    size_t end = pos;
    if (Error err = ScanJSONValue(text, pos, &end)) return err;
    try {
      docs.push_back(Json::parse(text.begin() + static_cast<ptrdiff_t>(pos), text.begin() + static_cast<ptrdiff_t>(end)));
    } catch (const Json::parse_error& e) {
      size_t at = pos + (e.byte > 0 ? e.byte - 1 : 0);
      return DecodeError(Format("json: line %d: %s", LineAt(text, at), JSONProblem(e.what())));
    } catch (const std::exception& e) {
      return DecodeError(Format("json: line %d: %s", LineAt(text, pos), JSONProblem(e.what())));
    }
    pos = SkipSpace(text, end);
  }
  return docs;
}

}  // namespace

Result<std::vector<Json>> DecodeYAMLDocuments(std::string_view text) {
  std::vector<Json> docs;
  try {
    Decoder d(text);
    if (Error err = d.Run(&docs, false)) return err;
  } catch (const std::exception& e) {  // allocation failures; nothing else throws
    return DecodeError(Format("yaml: %s", e.what()));
  }
  return docs;
}

Result<Json> DecodeYAML(std::string_view text) {
  std::vector<Json> docs;
  try {
    Decoder d(text);
    if (Error err = d.Run(&docs, true)) return err;
  } catch (const std::exception& e) {
    return DecodeError(Format("yaml: %s", e.what()));
  }
  if (docs.empty()) return Json();
  return std::move(docs.front());
}

Result<std::vector<Json>> DecodeYAMLOrJSONDocuments(std::string_view text) {
  const size_t limit = std::min(text.size(), kJSONLookahead);
  size_t i = 0;
  while (i < limit && IsSpace(text[i])) ++i;
  if (i < limit && text[i] == '{') return DecodeJSONStream(text);
  return DecodeYAMLDocuments(text);
}

}  // namespace kube
