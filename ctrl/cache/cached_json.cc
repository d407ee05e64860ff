/*
 * Decodes JSON text by recursive descent in one forward pass. A single cursor is shared by all the
 * parsing methods: Value looks at the next byte and hands over to the method for that kind, and
 * Object and Array call Value again for what they contain. Each parsing method returns false at
 * the first thing it cannot accept, and that false travels up unchanged, so a failed decode ends
 * as nullopt whatever was built so far.
 */
#include "ctrl/cache/cached_json.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

namespace ctrl {

namespace {

// Bounds the recursion, and so the stack used by deeply nested text. The outermost container has
// depth 1, so 256 nested containers pass and the 257th is refused.
constexpr int kMaxDepth = 256;

class Decoder {
 public:
  explicit Decoder(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  bool Document(kube::Json& out) {
    if (!Value(out, 0)) return false;
    SkipSpace();
    // Anything but whitespace after the value is refused here, which is also what rejects "01":
    // Number stops after the 0 and the 1 is left over.
    return at_ == end_;
  }

 private:
  void SkipSpace() {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  bool Literal(std::string_view word) {
    // The length is compared first so that the view never reaches past the end of the text.
    if (static_cast<size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // `depth` is the number of containers around this value. `out` may already be changed when false
  // is returned, so callers must not use it then.
  bool Value(kube::Json& out, int depth) {
    SkipSpace();
    if (at_ == end_) return false;
    switch (*at_) {
      case '{':
        return Object(out, depth + 1);
      case '[':
        return Array(out, depth + 1);
      case '"': {
        std::string s;
        if (!String(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        out = true;
        return Literal("true");
      case 'f':
        out = false;
        return Literal("false");
      case 'n':
        out = nullptr;
        return Literal("null");
      default:
        return Number(out);
    }
  }

  bool Object(kube::Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++at_;  // '{'
    out = kube::Json::object();
    // Filling the underlying map directly allows the end hint below. The reference stays valid
    // because `out` is not assigned again while members are added.
    auto& members = *out.get_ptr<kube::Json::object_t*>();
    SkipSpace();
    if (at_ < end_ && *at_ == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (at_ == end_ || *at_ != '"') return false;
      std::string key;
      if (!String(key)) return false;
      SkipSpace();
      if (at_ == end_ || *at_ != ':') return false;
      ++at_;
      kube::Json value;
      if (!Value(value, depth)) return false;
      // Keys come sorted from the cache's own text: each goes at the end.
      auto [it, added] = members.size() == 0 || members.rbegin()->first < key
                             ? std::pair{members.emplace_hint(members.end(), std::move(key), kube::Json()), true}
                             : members.try_emplace(std::move(key));
      (void)added;
      // Both branches above leave a null placeholder that is filled here. For {"b":1,"a":2,"b":3},
      // the first b is appended, a is not greater than the last key and takes the ordinary lookup,
      // and the second b finds the existing entry and overwrites 1 with 3.
      it->second = std::move(value);  // a repeated key: the last one stands, as with nlohmann
      SkipSpace();
      if (at_ == end_) return false;
      if (*at_ == ',') {
        ++at_;
        // The next round insists on a quote, so a trailing comma before the brace fails.
        continue;
      }
      if (*at_ != '}') return false;
      ++at_;
      return true;
    }
  }

  bool Array(kube::Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++at_;  // '['
    out = kube::Json::array();
    auto& items = *out.get_ptr<kube::Json::array_t*>();
    SkipSpace();
    if (at_ < end_ && *at_ == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      items.emplace_back();
      // The element is decoded in place. The reference from back() holds because nested calls only
      // touch the element itself, and the array grows again only after Value returns. After a
      // trailing comma, Value passes the ']' to Number, which refuses it.
      if (!Value(items.back(), depth)) return false;
      SkipSpace();
      if (at_ == end_) return false;
      if (*at_ == ',') {
        ++at_;
        continue;
      }
      if (*at_ != ']') return false;
      ++at_;
      return true;
    }
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool Hex4(uint32_t& out) {
    if (end_ - at_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = Hex(at_[i]);
      if (h < 0) return false;
      out = out * 16 + static_cast<uint32_t>(h);
    }
    // The cursor moves only once all four digits have proved valid.
    at_ += 4;
    return true;
  }

  // Expects a code point that is no surrogate, which the caller has ruled out. Example: 0x20AC
  // takes the three-byte branch and becomes E2 82 AC.
  static void PutUTF8(std::string& s, uint32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // A string from its opening quote; bytes of 0x80 and above are taken as
  // they are (the cache's text is valid UTF-8: it was written by nlohmann's
  // serializer, which replaces invalid sequences), control characters not.
  bool String(std::string& out) {
    ++at_;  // '"'
    for (;;) {
      // Plain bytes are collected as one run and appended together instead of one at a time. The
      // cast to unsigned char matters: where char is signed, bytes from 0x80 up would be negative
      // and would look like control characters.
      const char* run = at_;
      while (at_ < end_ && *at_ != '"' && *at_ != '\\' && static_cast<unsigned char>(*at_) >= 0x20) ++at_;
      out.append(run, at_);
      if (at_ == end_) return false;
      const char c = *at_++;
      if (c == '"') return true;
      if (c != '\\') return false;  // a raw control character
      if (at_ == end_) return false;
      switch (*at_++) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
            at_ += 2;
            if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // A low surrogate with no high one before it has no UTF-8 form.
            return false;
          }
          PutUTF8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  // JSON's number grammar; integers as nlohmann keeps them (unsigned when not
  // negative, else signed, floating when out of range), the rest floating.
  bool Number(kube::Json& out) {
    // The grammar is checked by hand first, since from_chars alone would accept forms that JSON
    // forbids, such as leading zeros. The conversion then runs over exactly the bytes from here to
    // the cursor.
    const char* start = at_;
    bool negative = false, integral = true;
    if (at_ < end_ && *at_ == '-') {
      negative = true;
      ++at_;
    }
    if (at_ == end_) return false;
    if (*at_ == '0') {
      ++at_;
    } else if (*at_ >= '1' && *at_ <= '9') {
      while (at_ < end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    } else {
      return false;
    }
    if (at_ < end_ && *at_ == '.') {
      integral = false;
      ++at_;
      if (at_ == end_ || *at_ < '0' || *at_ > '9') return false;
      while (at_ < end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    }
    if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
      integral = false;
      ++at_;
      if (at_ < end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (at_ == end_ || *at_ < '0' || *at_ > '9') return false;
      while (at_ < end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    }
    if (integral) {
      if (negative) {
        int64_t v = 0;
        auto r = std::from_chars(start, at_, v);
        if (r.ec == std::errc() && r.ptr == at_) {
          out = v;
          return true;
        }
      } else {
        uint64_t v = 0;
        auto r = std::from_chars(start, at_, v);
        if (r.ec == std::errc() && r.ptr == at_) {
          out = v;
          return true;
        }
      }
    }
    // Integers that overflowed 64 bits also arrive here: 18446744073709551616 is one above the
    // unsigned maximum and becomes a double. A number outside the range of double, such as 1e999,
    // is refused.
    double d = 0;
    auto r = std::from_chars(start, at_, d);
    if (r.ec != std::errc() || r.ptr != at_) return false;
    out = d;
    return true;
  }

  // Both pointers refer to the caller's text, which must outlive the decoder. The decoded document
  // holds its own copies of the strings.
  const char* at_;
  const char* end_;
};

}  // namespace

std::optional<kube::Json> DecodeCachedJSON(std::string_view text) {
  kube::Json out;
  Decoder d(text);
  if (!d.Document(out)) return std::nullopt;
  return out;
}

}  // namespace ctrl
