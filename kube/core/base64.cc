/*
 * Converts between bytes and base64 text with one encoder and one decoder, which the public
 * functions set up with an alphabet and with rules for padding and skipped characters. The encoder
 * turns three bytes into four characters and handles a tail of one or two bytes apart. The decoder
 * looks characters up in a reverse table built at compile time, gathers their six-bit values into
 * groups of four, and stops at the first fault with a byte offset.
 */
#include "kube/core/base64.h"

#include <array>
#include <cstdint>

#include "kube/core/format.h"

namespace kube {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Reverse = std::array<int8_t, 256>;

constexpr Reverse MakeReverse(const char* alphabet) {
  Reverse r{};
  // Zero is the value of 'A', so characters outside the alphabet need a mark of their own.
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return r;
}
constexpr Reverse kStandardReverse = MakeReverse(kStandard);
constexpr Reverse kURLReverse = MakeReverse(kURL);

enum class Padding { kOptional, kRequired, kNone };

struct Decoding {
  const Reverse& reverse;
  Padding padding;
  bool (*skip)(char);
};

bool SkipSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool SkipLineBreak(char c) { return c == '\n' || c == '\r'; }
bool SkipNothing(char) { return false; }

Error Illegal(size_t at) {
  return Error::New(Format("illegal base64 data at input byte %d", at), Error::Kind::kDecode);
}

std::string Encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 5 bytes give 7 / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // The tail is filled with zero bits on the right. The single byte 0x66 becomes 0x660000, whose
    // top two sextets are 25 and 32, which gives Zg.
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

Result<std::string> Decode(std::string_view text, const Decoding& d) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;  // sextets in acc
  size_t padding = 0;
  size_t last_data = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (d.skip(c)) continue;
    if (c == '=') {
      // Padding only completes a final group of two or three sextets.
      if (d.padding == Padding::kNone || bits < 2 || padding + bits >= 4) return Illegal(i);
      ++padding;
      continue;
    }
    if (padding > 0) return Illegal(i);
    int8_t v = d.reverse[static_cast<unsigned char>(c)];
    if (v < 0) return Illegal(i);
    last_data = i;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++bits == 4) {
      out += static_cast<char>((acc >> 16) & 0xff);
      out += static_cast<char>((acc >> 8) & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      bits = 0;
    }
  }
  // Sextets and padding together have to fill a group of four: Zg= has 2 + 1 and is refused at its
  // length, 3.
  if (padding > 0 && padding + bits != 4) return Illegal(text.size());
  if (d.padding == Padding::kRequired && bits > 0 && padding == 0) return Illegal(text.size());
  switch (bits) {
    case 0:
      break;
    case 1:
      // Six bits can't make a byte. The offset is that of the stray character, so skipped
      // characters after it don't move it.
      return Illegal(last_data);
    case 2:
      // Two sextets hold 12 bits, of which the low 4 are fill: aA gives 26 * 64 + 0 = 1664, and
      // 1664 >> 4 is 104, the letter h.
      out += static_cast<char>((acc >> 4) & 0xff);
      break;
    case 3:
      out += static_cast<char>((acc >> 10) & 0xff);
      out += static_cast<char>((acc >> 2) & 0xff);
      break;
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(data, kStandard, true); }

std::string Base64URLEncode(std::string_view data) { return Encode(data, kURL, false); }

Result<std::string> Base64Decode(std::string_view text) {
  return Decode(text, Decoding{kStandardReverse, Padding::kOptional, SkipSpace});
}

Result<std::string> Base64DecodeStrict(std::string_view text) {
  return Decode(text, Decoding{kStandardReverse, Padding::kRequired, SkipLineBreak});
}

Result<std::string> Base64URLDecode(std::string_view text) {
  return Decode(text, Decoding{kURLReverse, Padding::kNone, SkipNothing});
}

}  // namespace kube
