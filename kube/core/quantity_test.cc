/*
 * Checks Quantity mainly through tables that pair an input with the text, format, order or
 * integers it must give. Most inputs go through Parse, which either keeps the given text or stores
 * normalized digits and an exponent, and String() then returns that text or derives the canonical
 * one. Several tables sit on the borders between those two paths, on rounding to 1n and on the
 * int64 limits. The last tests cover the JSON forms and the round trip from written text back to
 * the same value.
 */
#include "kube/core/quantity.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kube/core/format.h"

namespace kube {
namespace {

using F = Quantity::Format;

// The limits at which Value() and MilliValue() saturate.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Parses a text that the test expects to be valid. A failure is recorded and zero is returned, so
// the calling test goes on; the error is read only when the check fails, because gtest evaluates
// the streamed message only then.
Quantity Q(std::string_view text) {
  auto q = Quantity::Parse(text);
  EXPECT_TRUE(q.ok()) << text << ": " << q.error().message();
  return q.value_or(Quantity());
}

// Prints JSON for trace messages. The replace handler matters because one rejected input below is
// not valid UTF-8, and dump() would throw on it by default.
std::string Dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The API's parse table: the text, the text the API server writes for it,
// and the format it keeps. A text of up to 18 digits whose exponent less its
// fraction digits is a multiple of 3, with no "000" at the end and a non-zero
// integer part, is written back as it was given ("5.444T", "1E6", "007").
TEST(QuantityTest, ParsesTheAPIGrammar) {
  struct Case {
    const char* in;
    const char* out;
    F format;
  };
  // Rows that change text show the derivation. "1.2e3" has exponent 3 less one fraction digit, 2,
  // which is no multiple of 3, so it is rewritten: digits 12 with exponent 2 are padded to "1200".
  // "100.035Ki" is 102435.84, which has a fraction, so it is written as "102435840m" although its
  // format stays binary. "1e100" moves down to exponent 99 and gains a zero: "10e99".
  const Case cases[] = {
      {"0", "0", F::kDecimalSI},
      {"0n", "0", F::kDecimalSI},
      {"0u", "0", F::kDecimalSI},
      {"0m", "0", F::kDecimalSI},
      {"0Ki", "0", F::kBinarySI},
      {"0k", "0", F::kDecimalSI},
      {"0Mi", "0", F::kBinarySI},
      {"0M", "0", F::kDecimalSI},
      {"0Gi", "0", F::kBinarySI},
      {"0G", "0", F::kDecimalSI},
      {"0Ti", "0", F::kBinarySI},
      {"0T", "0", F::kDecimalSI},
      {"1", "1", F::kDecimalSI},
      // Binary suffixes.
      {"1Ki", "1Ki", F::kBinarySI},
      {"8Ki", "8Ki", F::kBinarySI},
      {"7Mi", "7Mi", F::kBinarySI},
      {"6Gi", "6Gi", F::kBinarySI},
      {"5Ti", "5Ti", F::kBinarySI},
      {"4Pi", "4Pi", F::kBinarySI},
      {"3Ei", "3Ei", F::kBinarySI},
      {"10Ti", "10Ti", F::kBinarySI},
      {"100Ti", "100Ti", F::kBinarySI},
      // Decimal suffixes.
      {"5n", "5n", F::kDecimalSI},
      {"4u", "4u", F::kDecimalSI},
      {"3m", "3m", F::kDecimalSI},
      {"9", "9", F::kDecimalSI},
      {"8k", "8k", F::kDecimalSI},
      {"50k", "50k", F::kDecimalSI},
      {"7M", "7M", F::kDecimalSI},
      {"6G", "6G", F::kDecimalSI},
      {"5T", "5T", F::kDecimalSI},
      {"40T", "40T", F::kDecimalSI},
      {"300T", "300T", F::kDecimalSI},
      {"2P", "2P", F::kDecimalSI},
      {"1E", "1E", F::kDecimalSI},
      // Decimal exponents; a text already canonical in shape is kept as given.
      {"1E-3", "1E-3", F::kDecimalExponent},
      {"1e3", "1e3", F::kDecimalExponent},
      {"1E6", "1E6", F::kDecimalExponent},
      {"1e9", "1e9", F::kDecimalExponent},
      {"1E12", "1E12", F::kDecimalExponent},
      {"1e15", "1e15", F::kDecimalExponent},
      {"1E18", "1E18", F::kDecimalExponent},
      // Non-standard but parsable.
      {"1e14", "100e12", F::kDecimalExponent},
      {"1e13", "10e12", F::kDecimalExponent},
      {"100.035k", "100.035k", F::kDecimalSI},
      // Things that look like floating point.
      {"0.001", "1m", F::kDecimalSI},
      {"0.0005k", "500m", F::kDecimalSI},
      {"0.005", "5m", F::kDecimalSI},
      {"0.05", "50m", F::kDecimalSI},
      {"0.5", "500m", F::kDecimalSI},
      {"0.00050k", "500m", F::kDecimalSI},
      {"0.00500", "5m", F::kDecimalSI},
      {"0.05000", "50m", F::kDecimalSI},
      {"0.50000", "500m", F::kDecimalSI},
      {"0.5e0", "500e-3", F::kDecimalExponent},
      {"0.5e-1", "50e-3", F::kDecimalExponent},
      {"0.5e-2", "5e-3", F::kDecimalExponent},
      {"10.035M", "10.035M", F::kDecimalSI},
      {"1.2e3", "1200", F::kDecimalExponent},
      {"1.3E+6", "1300e3", F::kDecimalExponent},
      {"1.40e9", "1400e6", F::kDecimalExponent},
      {"1.53E12", "1530e9", F::kDecimalExponent},
      {"1.6e15", "1600e12", F::kDecimalExponent},
      {"1.7E18", "1700e15", F::kDecimalExponent},
      {"9.01", "9010m", F::kDecimalSI},
      {"8.1k", "8100", F::kDecimalSI},
      {"7.123456M", "7.123456M", F::kDecimalSI},
      {"6.987654321G", "6.987654321G", F::kDecimalSI},
      {"5.444T", "5.444T", F::kDecimalSI},
      {"40.1T", "40100G", F::kDecimalSI},
      {"300.2T", "300200G", F::kDecimalSI},
      {"2.5P", "2500T", F::kDecimalSI},
      {"1.01E", "1010P", F::kDecimalSI},
      // Values finer than nano round away from zero; binary values saturate.
      {"3.001n", "4n", F::kDecimalSI},
      {"1.1E-9", "2e-9", F::kDecimalExponent},
      {"0.0000000001", "1n", F::kDecimalSI},
      {"0.0000000005", "1n", F::kDecimalSI},
      {"0.00000000050", "1n", F::kDecimalSI},
      {"0.5e-9", "1e-9", F::kDecimalExponent},
      {"0.9n", "1n", F::kDecimalSI},
      {"0.00000012345", "124n", F::kDecimalSI},
      {"0.00000012354", "124n", F::kDecimalSI},
      {"9Ei", "9223372036854775807", F::kBinarySI},
      {"9223372036854775807Ki", "9223372036854775807", F::kBinarySI},
      {"18446744073709551616Ei", "9223372036854775807", F::kBinarySI},
      {"12E", "12E", F::kDecimalSI},
      // Fractional binary values.
      {"100.035Ki", "102435840m", F::kBinarySI},
      {"0.5Mi", "512Ki", F::kBinarySI},
      {"0.05Gi", "53687091200m", F::kBinarySI},
      {"0.025Ti", "27487790694400m", F::kBinarySI},
      // Odd but accepted spellings.
      {"0.000000000001Ki", "2n", F::kDecimalSI},  // rounds up and changes format
      {".001", "1m", F::kDecimalSI},
      {".0001k", "100m", F::kDecimalSI},
      {"1.", "1.", F::kDecimalSI},
      {"1.G", "1.G", F::kDecimalSI},
      {"1.Ki", "1.Ki", F::kBinarySI},
      {"007", "007", F::kDecimalSI},
      {".", "0", F::kDecimalSI},
      {"Ki", "0", F::kBinarySI},
      {"m", "0", F::kDecimalSI},
      // Magnitudes past int64 stay exact in the decimal formats.
      {"18446744073709551616", "18446744073709551616", F::kDecimalSI},
      {"1e100", "10e99", F::kDecimalExponent},
      {"1000E", "1e21", F::kDecimalSI},
      {"1e2147483647", "10e2147483646", F::kDecimalExponent},
      {"1e-2147483648", "1e-9", F::kDecimalExponent},
      {"0.000000000000000000000000000000000000001", "1n", F::kDecimalSI},
      {"123456789012345678901234567890.123456789", "123456789012345678901234567890123456789n", F::kDecimalSI},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto q = Quantity::Parse(c.in);
    ASSERT_TRUE(q.ok()) << q.error().message();
    EXPECT_EQ(q->String(), c.out);
    // Wrapping one side in std::string makes gtest compare the characters; two const char* values
    // would be compared as pointers.
    EXPECT_EQ(FormatName(q->format()), std::string(FormatName(c.format)));

    // The negated text has the negated value and the same format; an explicit
    // plus changes nothing but a verbatim text.
    auto neg = Quantity::Parse(std::string("-") + c.in);
    ASSERT_TRUE(neg.ok()) << neg.error().message();
    EXPECT_EQ(neg->Sign(), -q->Sign());
    // Zero has no sign, so "-0Ki" is written "0". For the capped rows the limit is symmetric:
    // "-9Ei" gives -(2^63-1), not -2^63.
    EXPECT_EQ(neg->String(), q->IsZero() ? std::string("0") : std::string("-") + c.out);
    EXPECT_EQ(FormatName(neg->format()), std::string(FormatName(c.format)));
    auto plus = Quantity::Parse(std::string("+") + c.in);
    ASSERT_TRUE(plus.ok()) << plus.error().message();
    // Compared by value, not by text, because a verbatim text keeps its plus: "+1" is written
    // "+1".
    EXPECT_EQ(plus->Cmp(*q), 0);
    EXPECT_EQ(FormatName(plus->format()), std::string(FormatName(c.format)));
  }
}

// A lone sign or point is zero, as the API's scanner reads it.
TEST(QuantityTest, ReadsABareSignOrPointAsZero) {
  // The scanner fills in "0" when no integer digits are found, and short values skip the check for
  // a digit. For "+Mi" the binary length test gives 14 - 1 - 6 = 7, which is not negative, so it
  // takes that short path and reads as zero.
  for (const char* t : {"-", "+", ".", "-.", "+.", "-k", "+Mi"}) {
    SCOPED_TRACE(t);
    Quantity q = Q(t);
    EXPECT_TRUE(q.IsZero());
    EXPECT_EQ(q.String(), "0");
  }
}

TEST(QuantityTest, RejectsMalformedTextsWithTheAPIErrors) {
  struct Case {
    const char* in;
    // Refers to the function-local static errors, which outlive the table.
    const Error& err;
  };
  const Error& format = ErrQuantityFormat();
  const Error& suffix = ErrQuantitySuffix();
  const Error& numeric = ErrQuantityNumeric();
  // The scan runs before the suffix lookup, which decides the error. In "0.1am" the 'a' is no
  // suffix character, so the scan itself fails; "0.1mi" scans well but "mi" is not in the table.
  // "--1" takes the first minus as the sign and leaves "-1" as an unknown suffix.
  // "1e99999999999999999999" does not fit int64 and is a suffix error, while "1e999999999999" fits
  // but leaves the 32-bit range and is a numeric one.
  const Case cases[] = {
      {"", format},
      {"1.1.M", format},
      {"1+1.0M", format},
      {"0.1am", format},
      {"aoeu", format},
      {" 1", format},
      {"1 ", format},
      {"1e3e", format},
      {"1e--3", format},
      {"0x10", format},
      {"0.1mi", suffix},
      {".5i", suffix},
      {"1i", suffix},
      {"-3.01i", suffix},
      {"-3.01e-", suffix},
      {"1e", suffix},
      {"1ee3", suffix},
      {"1Ki5", suffix},
      {"1Kii", suffix},
      {"--1", suffix},
      {"1e99999999999999999999", suffix},
      {"e-10", numeric},
      {"Pi", numeric},
      {"-.Ei", numeric},
      {"1e2147483648", numeric},
      {"1e-2147483649", numeric},
      {"1000e2147483647", numeric},
      {"1e999999999999", numeric},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto q = Quantity::Parse(c.in);
    ASSERT_FALSE(q.ok());
    EXPECT_TRUE(q.error().Is(c.err));
    // Equal messages show that Parse adds no context of its own to the sentinel.
    EXPECT_EQ(q.error().message(), c.err.message());
    EXPECT_EQ(q.error().kind(), Error::Kind::kDecode);
  }
  EXPECT_EQ(format.message(),
            "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'");
  EXPECT_EQ(suffix.message(), "unable to parse quantity's suffix");
  EXPECT_EQ(numeric.message(), "unable to parse numeric part of quantity");
}

TEST(QuantityTest, WritesTheCanonicalText) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Both paths appear side by side. "1e3" is kept as given, while "1000" ends in "000" and is
  // derived as "1k". "1.5Ki" becomes 1536, which 1024 does not divide, so no binary suffix is
  // used; "1.5Gi" divides by 1024 twice and stops at "1536Mi". "8Ei" is 2^63, one above the binary
  // cap, and so loses its suffix.
  const Case cases[] = {
      {"1000m", "1"},
      {"0.5Gi", "512Mi"},
      {"1.5Gi", "1536Mi"},
      {"1536", "1536"},
      {"100m", "100m"},
      {"1e3", "1e3"},
      {"1000", "1k"},
      {"0.1m", "100u"},
      {"-0", "0"},
      {"1.5", "1500m"},
      {"1Ki", "1Ki"},
      {"1024Ki", "1Mi"},
      {"12e6", "12e6"},
      {"+1", "+1"},
      {"1024Mi", "1Gi"},
      {"307200Ki", "300Mi"},
      {"1025024Mi", "1001Gi"},
      {"1024Gi", "1Ti"},
      {"5000m", "5"},
      {"1000M", "1G"},
      {"0.001T", "1G"},
      {"1000u", "1m"},
      {"1.08", "1080m"},
      {"1080000000n", "1080m"},
      {"5000E", "5e21"},
      {"1000000E", "1e24"},
      {".001e12", "1e9"},
      {"0.001e0", "1e-3"},
      {"1000e-12", "1e-9"},
      {"00", "0"},
      {"1025Ki", "1025Ki"},
      {"1.5Ki", "1536"},
      {"1023.5Ki", "1048064"},
      {"1024.5", "1024500m"},
      {".001Ki", "1024m"},
      {".000001Ki", "1024u"},
      {".000000001Ki", "1024n"},
      {".000000000001Ki", "2n"},
      {"4Ei", "4Ei"},
      {"8Ei", "9223372036854775807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Q(c.in).String(), c.out);
    // Canonical text must be a fixed point: parsing and writing it again changes nothing.
    EXPECT_EQ(Q(c.out).String(), c.out);
    EXPECT_EQ(Q(c.out).Cmp(Q(c.in)), 0);
  }
}

TEST(QuantityTest, CanonicalTextsOfBuiltValues) {
  struct Case {
    Quantity q;
    const char* out;
  };
  // Built values carry no parsed text, so String() derives each result here. They also skip the
  // cap that Parse applies: the int64 minimum in binary format is written "-8Ei", whereas parsing
  // "-8Ei" gives -(2^63-1). FromMilli(1024) is 1.024, and the fraction forces "1024m" even in
  // binary format.
  const Case cases[] = {
      {Quantity::FromInt64(1, F::kDecimalSI), "1"},
      {Quantity::FromInt64(1000, F::kDecimalSI), "1k"},
      {Quantity::FromInt64(1234000, F::kDecimalSI), "1234k"},
      {Quantity::FromInt64(1024, F::kBinarySI), "1Ki"},
      {Quantity::FromInt64(1024 * 1024, F::kBinarySI), "1Mi"},
      {Quantity::FromInt64(1000000, F::kDecimalExponent), "1e6"},
      {Quantity::FromInt64(5, F::kBinarySI), "5"},
      {Quantity::FromInt64(1025, F::kBinarySI), "1025"},
      {Quantity::FromInt64(-1024, F::kBinarySI), "-1Ki"},
      {Quantity::FromInt64(kMin, F::kBinarySI), "-8Ei"},
      {Quantity::FromInt64(kMin, F::kDecimalSI), "-9223372036854775808"},
      {Quantity::FromInt64(0, F::kBinarySI), "0"},
      {Quantity::FromMilli(1, F::kDecimalSI), "1m"},
      {Quantity::FromMilli(1000, F::kDecimalSI), "1"},
      {Quantity::FromMilli(1234000, F::kDecimalSI), "1234"},
      {Quantity::FromMilli(1024, F::kBinarySI), "1024m"},
      {Quantity::FromMilli(1024 * 1024, F::kBinarySI), "1048576m"},
      {Quantity::FromMilli(1000000, F::kDecimalExponent), "1e3"},
      {Quantity::FromMilli(500, F::kBinarySI), "500m"},
      {Quantity(), "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(c.q.String(), c.out);
  }
  // The %v verb yields the canonical text, not the one that was parsed.
  EXPECT_EQ(Format("%v", Q("1.5Gi")), "1536Mi");
}

TEST(QuantityTest, ComparesByValue) {
  struct Case {
    const char* a;
    const char* b;
    int cmp;
  };
  // Some rows are equal only after Parse has worked on them: "1.0000000001" is finer than 1n and
  // rounds up to 1.000000001, and the "e1" form in the last row matches the plain number once its
  // trailing zero has moved into the exponent. The 30-digit pair differs in its last digit, which
  // a comparison through double would miss.
  const Case cases[] = {
      {"0", "0", 0},
      {"100m", "50m", 1},
      {"50m", "100m", -1},
      {"10000T", "100Gi", 1},
      {"1Gi", "1024Mi", 0},
      {"1000m", "1", 0},
      {"0", "0Ki", 0},
      {"0e1", "0e-1", 0},
      {"-0", "0", 0},
      {"9.01", "9.01", 0},
      {"9.0", "9.01", -1},
      {"800m", "1", -1},
      {"800m", "790m", 1},
      {"1k", "1e3", 0},
      {"1.5Gi", "1536Mi", 0},
      {"1Ki", "1024", 0},
      {"1Ki", "1k", 1},
      {"9223372036854775807", "100m", 1},
      {"92233720368547758070", "10", 1},
      {"9223372036854775807e-16", "1e3", -1},
      {"-9223372036854775808", "0", -1},
      {"-9.223372036854775808", "-1", -1},
      {"-0.9223372036854775808", "-1", 1},
      {"1e100", "9Ei", 1},
      {"-1e100", "-9Ei", -1},
      {"1n", "0", 1},
      {"-1n", "0", -1},
      {"-2", "-1", -1},
      {"1.0000000001", "1.000000001", 0},
      {"123456789012345678901234567890", "123456789012345678901234567891", -1},
      {"12345678901234567890123456789e1", "123456789012345678901234567890", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    Quantity a = Q(c.a), b = Q(c.b);
    EXPECT_EQ(a.Cmp(b), c.cmp);
    // Swapping the operands must flip the sign, so each row also covers the opposite order.
    EXPECT_EQ(b.Cmp(a), -c.cmp);
    EXPECT_EQ(a == b, c.cmp == 0);
    EXPECT_EQ(a < b, c.cmp < 0);
  }
}

TEST(QuantityTest, ReportsSignAndIntegerValues) {
  struct Case {
    const char* in;
    int sign;
    int64_t value;
    int64_t milli;
  };
  // Rounding goes away from zero: 12.3456 gives 13 and, from 12345.6 thousandths, 12346. The row
  // 9223372036854775.807 reaches the int64 maximum in thousandths exactly, without saturating, and
  // its negative partner ending in .808 reaches the minimum. "1e18" fits as an integer, but its
  // thousandths, 10^21, saturate. "1e-2147483648" was already rounded to 1n by Parse, hence 1 and
  // 1.
  const Case cases[] = {
      {"0", 0, 0, 0},
      {"1", 1, 1, 1000},
      {"1500m", 1, 2, 1500},
      {"-100m", -1, -1, -100},
      {"-1.5", -1, -2, -1500},
      {"1n", 1, 1, 1},
      {"-1n", -1, -1, -1},
      {"12.3456", 1, 13, 12346},
      {"1Gi", 1, 1073741824, 1073741824000},
      {"9Ei", 1, kMax, kMax},
      {"9223372036854775807", 1, kMax, kMax},
      {"9223372036854775808", 1, kMax, kMax},
      {"-9223372036854775808", -1, kMin, kMin},
      {"-9223372036854775809", -1, kMin, kMin},
      {"9223372036854775.807", 1, 9223372036854776, kMax},
      {"-9223372036854775.808", -1, -9223372036854776, kMin},
      {"1e100", 1, kMax, kMax},
      {"-1e100", -1, kMin, kMin},
      {"1e18", 1, 1000000000000000000, kMax},
      {"1e-2147483648", 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Quantity q = Q(c.in);
    EXPECT_EQ(q.Sign(), c.sign);
    EXPECT_EQ(q.IsZero(), c.sign == 0);
    EXPECT_EQ(q.Value(), c.value);
    EXPECT_EQ(q.MilliValue(), c.milli);
  }
}

TEST(QuantityTest, ReadsAndWritesJSON) {
  struct Case {
    nlohmann::json in;
    const char* out;
  };
  // Numbers are first turned into text and then parsed. 1e21 becomes "1e+21", whose exponent is a
  // multiple of 3, so it is kept; 1e-7 becomes "1e-7" and is rewritten as "100e-9". The string
  // with escapes has a no-break space before the 2 and an ideographic space after it; its literal
  // is split because the digit 2 would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"1Gi", "1Gi"},
      {" 1", "1"},
      {"1 ", "1"},
      {"\t512Mi\n", "512Mi"},
      {"\xC2\xA0" "2\xE3\x80\x80", "2"},
      {1, "1"},
      {10, "10"},
      {-1, "-1"},
      {0.5, "500m"},
      {1.5, "1500m"},
      {1000.0, "1k"},
      {1e21, "1e+21"},
      {1e-7, "100e-9"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {nullptr, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Dump(c.in));
    auto q = Quantity::FromJSON(c.in);
    ASSERT_TRUE(q.ok()) << q.error().message();
    EXPECT_EQ(q->String(), c.out);
    EXPECT_EQ(q->ToJSON(), nlohmann::json(c.out));
  }
  // White space is trimmed at the ends only, so "1 Gi" fails, and " " is trimmed to an empty text.
  // The last entry is a lone UTF-8 lead byte followed by a digit: it is no complete space
  // character, so it stays in place and the scan refuses it.
  const nlohmann::json bad[] = {true, nlohmann::json::array(), nlohmann::json::object(), "", " ", "1 Gi",
                                "\xC2" "1"};
  for (const auto& j : bad) {
    SCOPED_TRACE(Dump(j));
    auto q = Quantity::FromJSON(j);
    ASSERT_FALSE(q.ok());
    EXPECT_TRUE(q.error().Is(ErrQuantityFormat()));
  }
  EXPECT_EQ(Q("1.5Gi").ToJSON(), "1536Mi");
}

TEST(QuantityTest, WritesJSONNumbersAsTheAPIServerEncoderDoes) {
  struct Case {
    nlohmann::json in;
    const char* out;
  };
  // Rows on both sides of each switch in notation: 1e20 is written out in full and 1e21 takes an
  // exponent, as 0.000001 and 1e-7 do at the small end. A negative two-digit exponent loses its
  // leading zero, "e-07" to "e-7", while "e-100" is left alone. A JSON string is not a number,
  // even when it holds "1", and gives an empty text.
  const Case cases[] = {
      {1, "1"},
      {-5, "-5"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {0.5, "0.5"},
      {123.456, "123.456"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-100, "1e-100"},
      {"1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Dump(c.in));
    EXPECT_EQ(JSONNumberText(c.in), c.out);
  }
}

// Whatever parses writes a text that parses back to the same value and the
// same text.
TEST(QuantityTest, CanonicalTextIsStable) {
  // Mixes verbatim, rounded, capped and very large inputs. "5.5e2147483646" lies just below the
  // largest exponent and is written "5500e2147483643", which must still be accepted when read
  // back.
  const char* texts[] = {"1.5Gi",  "0.3333333333333",  "-0.000000000001Ki", "123.456e-7",    "9Ei",
                         "1.G",    "1e-2147483648",    "5.5e2147483646",    "999999999999E", "100.035Ki",
                         "-1024",  "0.999999999999Ki", "7.77777777777777777777777Pi",        "+0.5e+3"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    Quantity q = Q(t);
    std::string s = q.String();
    // Calls Parse directly instead of Q so that a failure shows the written text.
    auto again = Quantity::Parse(s);
    ASSERT_TRUE(again.ok()) << s << ": " << again.error().message();
    // Value and text are compared but not the format, which may change: "+0.5e+3" is written
    // "500", and that reads back as decimal SI.
    EXPECT_EQ(again->Cmp(q), 0) << s;
    EXPECT_EQ(again->String(), s);
  }
}

}  // namespace
}  // namespace kube
