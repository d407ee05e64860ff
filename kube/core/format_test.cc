/*
 * Compares the formatter's output with the exact text expected for each verb, for flags and width,
 * and for arguments that do not fit. It also covers the escaping rules of Quote on valid and
 * broken UTF-8, and checks that Errorf links a cause only through %w.
 */
#include "kube/core/format.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kube/core/gvk.h"

namespace kube {
namespace {

TEST(FormatTest, VerbsPrintLikeGo) {
  GroupVersionKind gvk{"apps", "v1", "Deployment"};
  struct Case {
    std::string got;
    std::string want;
  };
  // Format runs while the table is built, so the loop below only compares strings. The smallest
  // int64 is written as a subtraction because its magnitude does not fit in a signed 64-bit
  // literal.
  const Case cases[] = {
      {Format("%s and %v", "a", std::string("b")), "a and b"},
      {Format("%d items", 42), "42 items"},
      {Format("%d", int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
      {Format("%d", uint32_t{4294967295u}), "4294967295"},
      {Format("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Format("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Format("%t %v", true, false), "true false"},
      {Format("%v %v %v", 0.5, 1e6, 100.0), "0.5 1e+06 100"},
      {Format("%.2f", 3.14159), "3.14"},
      {Format("%q", "hi \"there\"\n"), "\"hi \\\"there\\\"\\n\""},
      {Format("%q", std::string("tab\there\x01\x7f")), "\"tab\\there\\x01\\x7f\""},
      {Format("%q", std::string("caf\xc3\xa9")), "\"caf\xc3\xa9\""},
      {Format("%q", std::string("bad\xff")), "\"bad\\xff\""},
      {Format("%q", 'x'), "'x'"},
      {Format("%v", gvk), "apps/v1, Kind=Deployment"},
      {Format("%#v", gvk), "schema.GroupVersionKind{Group:\"apps\", Version:\"v1\", Kind:\"Deployment\"}"},
      {Format("%T %T %T %T", "s", 1, true, gvk), "string int bool schema.GroupVersionKind"},
      {Format("%v", Error::New("boom")), "boom"},
      {Format("%v", Error()), "<nil>"},
      {Format("%w", Error::New("wrapped")), "wrapped"},
      {Format("100%%"), "100%"},
      {Format("%d", "text"), "%!d(string=text)"},
      {Format("%s", 5), "%!s(int=5)"},
      {Format("%d %d", 1), "1 %!d(MISSING)"},
      {Format("%d", 1, "x"), "1%!(EXTRA string=x)"},
      {Format("%.3s", "abcdef"), "abc"},
      {Format("trailing %"), "trailing %!(NOVERB)"},
      {Format("%v", nlohmann::json{{"a", 1}}), "{\"a\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, QuoteEscapes) {
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("a\\b"), "\"a\\\\b\"");
  EXPECT_EQ(Quote("\a\b\f\r\v"), "\"\\a\\b\\f\\r\\v\"");
  // C2 85 is valid UTF-8 for U+0085, a control character, so it is escaped as one code point and
  // not as two bytes.
  EXPECT_EQ(Quote(std::string("\xc2\x85")), "\"\\u0085\"");
  EXPECT_EQ(Quote(std::string("\xe2\x82")), "\"\\xe2\\x82\"") << "truncated sequence";
  // These bytes would decode to 0xD800. Decoding fails at each of the three in turn, so three
  // separate byte escapes come out.
  EXPECT_EQ(Quote(std::string("\xed\xa0\x80")), "\"\\xed\\xa0\\x80\"") << "surrogates are invalid";
  // A valid four-byte character is printable and is copied through unchanged.
  EXPECT_EQ(Quote(std::string("\xf0\x9f\x98\x80")), "\"\xf0\x9f\x98\x80\"");
}

TEST(FormatTest, ErrorfWrapsOnlyWithW) {
  Error cause = Error::New("cause");
  Error w = Errorf("decoding manifests: %w", cause);
  EXPECT_EQ(w.message(), "decoding manifests: cause");
  EXPECT_TRUE(w.Is(cause));
  // The text reads the same as with %w, but no link to the cause is kept, so Is() cannot find it.
  Error v = Errorf("loading manifests: %v", cause);
  EXPECT_EQ(v.message(), "loading manifests: cause");
  EXPECT_FALSE(v.Is(cause));
  // Both messages are printed, yet only the first %w argument becomes the cause.
  Error two = Errorf("%w and %w", cause, Error::New("second"));
  EXPECT_TRUE(two.Is(cause));
}

}  // namespace
}  // namespace kube
